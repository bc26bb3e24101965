#include "app/net_dialer.h"

namespace orvane::app {
namespace {

// Until the outgoing client is part of the build, every dial fails with the same reason.
class NoDialer final : public Dialer {
 public:
  Result<std::shared_ptr<WS>> DialPinned(const Context&, const std::string&,
                                         const std::string&) override {
    return Fail("no network client in this build");
  }
  tl::expected<std::shared_ptr<WS>, DialFailure> DialBearer(const Context&, const std::string&,
                                                            const std::string&) override {
    return tl::unexpected(DialFailure{Error("no network client in this build"), 0});
  }
  Result<std::string> GetBearer(const Context&, const std::string&, const std::string&) override {
    return Fail("no network client in this build");
  }
};

}  // namespace

std::shared_ptr<Dialer> NewNetDialer() { return std::make_shared<NoDialer>(); }

}  // namespace orvane::app
