// Guests: invites and their links, the join request a guest's connection makes (with the
// account check when the host is signed in), and the owner's guest actions of the admin API.
// The guest's wait runs on its connection's task; decisions come from admin request tasks and
// meet it only in the join's one-decision slot. The configuration lock is never taken while
// the host lock is held here.
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/format.h"
#include "base/strings.h"
#include "host/discovery.h"
#include "host/host.h"
#include "input/feed.h"
#include "input/handler.h"

namespace orvane::host {
namespace {

// The log line in createInvite spells out "24 h" by hand, so a change here needs one there too.
constexpr auto kInviteLife = std::chrono::hours(24);
constexpr size_t kMaxNote = 40;

void SendError(Session& s, const Context& ctx, const std::string& text) {
  proto::Msg m;
  m.T = "error";
  m.Error = text;
  (void)s.send(ctx, m);
}

// An optional integer field: a whole JSON number; anything else counts as absent.
std::optional<int64_t> OptInt(const Json& body, std::string_view key) {
  const Json* v = json::Find(body, key);
  if (!v || !v->is_number()) return std::nullopt;
  return json::WholeNumber(*v);
}
// Keeps "not given" apart from false: approve reads a missing KBM as false, while perm hands the
// empty value on to changePerm.
std::optional<bool> OptBool(const Json& body, std::string_view key) {
  const Json* v = json::Find(body, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}
std::string Text(const Json& body, std::string_view key) {
  const Json* v = json::Find(body, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

// Compares hashes, because the configuration stores only the token's hash. A match is returned as
// a copy, usable after the lock is gone. The invite is not used up, so one link can serve several
// guests until it expires or is removed; at the exact moment of Expires it no longer counts.
std::optional<proto::Invite> Host::findInvite(const std::string& token) {
  if (token.empty()) return std::nullopt;
  std::string hash = hashToken(token);
  Time now = Now();
  std::lock_guard lock(*Cfg);
  if (!Cfg->Invites) return std::nullopt;
  for (const auto& i : *Cfg->Invites) {
    if (i.Hash == hash && now < i.Expires) return i;
  }
  return std::nullopt;
}

// Expired invites are only skipped here; createInvite is what drops them from the configuration.
Json Host::inviteList() {
  Json out = Json::array();
  Time now = Now();
  std::lock_guard lock(*Cfg);
  if (!Cfg->Invites) return out;
  for (const auto& i : *Cfg->Invites) {
    if (now < i.Expires)
      out.push_back({{"id", i.ID}, {"note", i.Note}, {"expires", FormatTime(i.Expires)}});
  }
  return out;
}

// The id given out here is the one guestAction expects back as "ID" for approve and deny.
Json Host::joinList() {
  Json out = Json::array();
  for (const auto& j : registry.joins()) {
    out.push_back({{"id", j->ID},
                   {"name", j->Name},
                   {"email", j->Email},
                   {"ip", j->IP},
                   {"since", FormatTime(j->Created)}});
  }
  return out;
}

// The plain token leaves only inside the returned links. Since just its hash is kept, the links
// cannot be built again later, and the owner has to copy them from this answer.
Result<Json> Host::createInvite(const std::string& note_in) {
  std::string token = randHex(16);
  proto::Invite inv;
  inv.ID = randHex(4);
  inv.Hash = hashToken(token);
  inv.Note = std::string(CutUTF8(TrimSpace(note_in), kMaxNote));
  inv.Created = Now();
  inv.Expires = inv.Created + std::chrono::duration_cast<Time::duration>(kInviteLife);
  int port = 0;
  {
    std::lock_guard lock(*Cfg);
    // Rebuilds the list without expired entries, so it does not grow for ever: an invite made on
    // Monday at 10:00 is dropped by the first one created from Tuesday 10:00 on.
    std::vector<proto::Invite> kept;
    if (Cfg->Invites) {
      for (auto& i : *Cfg->Invites)
        if (inv.Created < i.Expires) kept.push_back(std::move(i));
    }
    kept.push_back(inv);
    Cfg->Invites = std::move(kept);
    port = Cfg->Port;
  }
  // The port served on: the configured one, unless the host was told to take any free port.
  if (int listening = listenPort_.load(); listening != 0) port = listening;
  auto saved = Cfg->Save();
  // push_back turns null into an array at the first link; with no LAN address the answer carries
  // "links": null.
  Json links = nullptr;
  for (const auto& ip : LanIPs ? LanIPs() : lanIPStrings()) {
    // The token sits after '#', a part of the URL that browsers do not send to the server with the
    // page request.
    links.push_back(Format("https://%s:%d/#invite=%s", ip, port, token));
  }
  logf("invite %s created (%s), valid 24 h", inv.ID, inv.Note);
  if (!saved) return Fail(saved.error().Wrap("save"));
  return Json{{"id", inv.ID}, {"links", std::move(links)}};
}

// What "ID" refers to depends on the action: a waiting join for approve and deny, a session for
// perm, an invite for uninvite.
Result<Json> Host::guestAction(const std::string& action, const Json& body) {
  const Json ok = {{"status", "ok"}};
  std::string id = Text(body, "ID");
  if (action == "approve" || action == "deny") {
    JoinDecision d;
    d.ok = action == "approve";
    if (d.ok) {
      d.kbm = OptBool(body, "KBM").value_or(false);
      if (auto pad = OptInt(body, "Pad")) {
        // -1 asks for whichever pad is free and becomes 0, no pad, when padsReady says no. 1 to 4
        // name a pad, which must not be taken; a number outside -1 to 4 leaves the decision's
        // default.
        if (*pad == -1) {
          d.pad = padsReady() ? registry.freePad() : 0;
        } else if (*pad >= 0 && *pad <= 4) {
          if (*pad > 0 && registry.padTaken(int(*pad)))
            return Fail(Format("pad %d is in use", *pad), kHTTPError);
          d.pad = int(*pad);
        }
      }
    }
    // Looked up after the pad check, so a refused pad leaves the guest waiting and the owner can
    // choose again.
    auto join = registry.findJoin(id);
    if (!join) return Fail("that request is gone", kHTTPError);
    (void)join->offer(d);
    return ok;
  }
  if (action == "perm") {
    auto change = ORV_TRY(registry.changePerm(id, OptBool(body, "KBM"), OptInt(body, "Pad")));
    const auto& s = change.session;
    // Only a pad really given up is unplugged: going from 2 to 3 unplugs 2, while 2 to 2 or 0 to 1
    // unplugs nothing.
    if (change.old_pad != 0 && change.old_pad != change.pad && Pads) Pads->Unplug(change.old_pad);
    // The gate drops what waits and releases what is held when the permission goes.
    if (s->feed) {
      s->feed->SetAllowed(change.kbm);
    } else if (s->handler) {
      s->handler->SetAllowed(change.kbm);
    }
    s->inputRefusalLogged = false;
    logf("session %s: %s now %s", s->ID, s->DeviceName, change.perm);
    broadcastRoster();
    return ok;
  }
  if (action == "invite") return createInvite(Text(body, "Note"));
  if (action == "uninvite") {
    {
      std::lock_guard lock(*Cfg);
      // An unknown ID removes nothing and still answers ok. Sessions and joins that came through
      // the invite are not touched.
      if (Cfg->Invites) std::erase_if(*Cfg->Invites, [&](const auto& i) { return i.ID == id; });
    }
    if (auto saved = Cfg->Save(); !saved) return Fail(saved.error().Wrap("save"));
    return ok;
  }
  return Fail("unknown action", kHTTPError);
}

// Runs on the connection's task and blocks it until a decision or a failure. False means the
// viewer has been sent the reason and handleConn must end the connection; true means DeviceName,
// KBM and Pad are set on the session.
bool Host::guestJoin(const Context& ctx, const std::shared_ptr<Session>& s, const std::string& name,
                     const proto::Msg& auth) {
  if (!findInvite(auth.Invite)) {
    SendError(*s, ctx, "This invite link is not valid any more. Ask for a new one.");
    return false;
  }
  bool signed_in = false;
  {
    // Only the flag is read under the lock, so that the account check below runs without holding
    // it.
    std::lock_guard lock(*Cfg);
    signed_in = !Cfg->AccountTok.empty();
  }
  if (signed_in) {
    if (auth.Token.empty()) {
      // This ends the conversation: the viewer has to connect again, this time with a token.
      proto::Msg m;
      m.T = "signin";
      (void)s->send(ctx, m);
      return false;
    }
    auto who = whoami(ctx, auth.Token);
    if (!who) {
      SendError(*s, ctx, who.error().message());
      return false;
    }
    // handleConn has already verified a signature for auth.Key. Requiring the account's key to be
    // the same one ties the token to this device, so a token carried to another device is refused.
    if (who->key != auth.Key) {
      SendError(*s, ctx, "This browser is not the device you signed in with. Sign in again.");
      return false;
    }
    s->Email = who->email;
  }

  s->DeviceName = name;
  auto join = std::make_shared<Join>();
  join->ID = randHex(4);
  join->Name = name;
  join->Email = s->Email;
  join->IP = s->IP;
  join->Created = Now();
  registry.addJoin(join);
  // Takes the join off the list on every return below, approval included. It is removed before
  // names() is asked, so the banner is refreshed from the list without it.
  struct Unlist {
    Host* h;
    std::shared_ptr<Join> j;
    ~Unlist() {
      h->registry.removeJoin(j);
      h->Notify->Sessions(h->names());
    }
  } unlist{this, join};

  std::string who = s->Email.empty() ? name : name + " <" + s->Email + ">";
  logf("guest %s (%s) asks to join", who, s->IP);
  Notify->Sessions(names());
  // Handed to a background thread, so the guest's "waiting" message does not have to wait for the
  // controls to open.
  if (OpenControls) background_.Run(OpenControls);
  std::string host_name;
  {
    std::lock_guard lock(*Cfg);
    host_name = Cfg->Name;
  }
  proto::Msg waiting;
  waiting.T = "waiting";
  waiting.Host = host_name;
  (void)s->send(ctx, waiting);

  // ctx is the admission context, so its overall limit applies besides JoinWait, and a guest who
  // leaves cancels it.
  auto d = join->wait(ctx, JoinWait);
  if (!d) {
    SendError(*s, ctx, "Nobody approved in time. Try again.");
    return false;
  }
  if (!d->ok) {
    logf("guest %s denied", who);
    SendError(*s, ctx, "The host said no.");
    return false;
  }
  std::string perm;
  {
    // pmu guards both fields; the text for the log is taken under the same lock so that it matches
    // them. handleConn skips its own default grant for guests, so these values stand.
    MutexLock lock(s->pmu);
    s->KBM = d->kbm;
    s->Pad = d->pad;
    perm = s->permString();
  }
  logf("guest %s approved (%s)", who, perm);
  return true;
}

}  // namespace orvane::host
