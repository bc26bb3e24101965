/*
 * Joins two WebSockets with one copying thread for each direction. The host's direction stores the
 * nonce and host id of a hello under mu; the window's direction reads them when an auth goes by
 * and has RewriteAuth sign and refill it. Other messages pass through unchanged, also when they
 * are not JSON. Whichever direction ends first wakes the caller, which closes both sockets and so
 * ends the other.
 */
#include "app/bridge.h"

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace orvane::app {
namespace {

// The message's `t` when it is a JSON object with a text `t`.
std::string TypeOf(const Json& v) {
  if (!v.is_object()) return "";
  auto it = v.find("t");
  if (it == v.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string TextOr(const Json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

std::string AuthPayload(std::string_view host_id, std::string_view nonce) {
  return "orvane-remote-auth:" + std::string(host_id) + ":" + std::string(nonce);
}

std::string RewriteAuth(const Json& auth, const Identity& id, std::string_view host_id,
                        std::string_view nonce) {
  Json out = auth;
  out["key"] = id.public_key;
  out["sig"] = id.sign(AuthPayload(host_id, nonce));
  out["name"] = id.name;
  // Erased first, so that an invite or token sent by the window does not reach the host even when
  // this device has none.
  out.erase("invite");
  out.erase("token");
  if (!id.invite.empty()) {
    out["invite"] = id.invite;
    if (!id.token.empty()) out["token"] = id.token;
  }
  return out.dump();
}

void SendError(WS& window, std::string_view text) {
  Json msg = {{"t", "error"}, {"error", text}};
  if (window.Write(msg.dump(), kWindowWriteLimit)) window.CloseNormal();
  window.Close();
}

void Copy(WS& window, WS& host, const Identity& id) {
  Context ctx;
  std::mutex mu;
  std::condition_variable cv;
  int ended = 0;
  std::string nonce, host_id;  // guarded by mu: written by one direction, read by the other
  bool have_nonce = false;
  std::mutex window_write;  // both directions may write to the window: one at a time

  auto finish = [&] {
    {
      std::lock_guard lock(mu);
      ++ended;
    }
    cv.notify_all();
  };

  std::jthread from_host([&] {
    for (;;) {
      auto m = host.Read(ctx);
      if (!m) break;
      Json v = Json::parse(*m, nullptr, false);
      if (TypeOf(v) == "hello") {
        // Stored before the hello is forwarded, so that the window's answer finds the nonce; a
        // hello without one clears have_nonce.
        std::lock_guard lock(mu);
        nonce = TextOr(v, "nonce");
        host_id = TextOr(v, "host_id");
        have_nonce = !nonce.empty();
      }
      std::lock_guard lock(window_write);
      if (!window.Write(*m, kWindowWriteLimit)) break;
    }
    finish();
  });
  std::jthread from_window([&] {
    for (;;) {
      auto m = window.Read(ctx);
      if (!m) break;
      Json v = Json::parse(*m, nullptr, false);
      std::string out = std::move(*m);
      if (TypeOf(v) == "auth") {
        std::string n, h;
        bool ok;
        {
          std::lock_guard lock(mu);
          ok = have_nonce;
          n = nonce;
          h = host_id;
        }
        // An auth that comes before a usable nonce is dropped, and the connection stays open.
        if (!ok) continue;
        if (h != id.expect_host_id) {
          // Signing would let the far end log in elsewhere as this device with our answer.
          {
            std::lock_guard lock(window_write);
            // Sent before host.Close, because the other direction ending would wake the caller,
            // which closes the window.
            SendError(window, bridge_text::kAnsweredAsOther);
          }
          host.Close();
          break;
        }
        out = RewriteAuth(v, id, h, n);
      }
      if (!host.Write(out, kWindowWriteLimit)) break;
    }
    finish();
  });

  {
    std::unique_lock lock(mu);
    // The count is tested as well, so a direction that ended before this wait began is not missed.
    cv.wait(lock, [&] { return ended > 0; });
  }
  window.Close();
  host.Close();
  ctx.Cancel();
}

}  // namespace orvane::app
