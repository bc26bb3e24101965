// Guest admission through an invite link. Invites are not kept yet, so no invite is valid:
// the viewer is told so, exactly as for an invite that expired or was withdrawn.
#include "host/host.h"

namespace orvane::host {

bool Host::guestJoin(const Context& ctx, const std::shared_ptr<Session>& s, const std::string&,
                     const proto::Msg&) {
  proto::Msg m;
  m.T = "error";
  m.Error = "This invite link is not valid any more. Ask for a new one.";
  (void)s->send(ctx, m);
  return false;
}

}  // namespace orvane::host
