// Applying setting changes with their validation, shared by the control channel's `quality`
// message and the admin API.
#include <cmath>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "host/host.h"

namespace orvane::host {
namespace {

// A JSON number cut to a whole number toward zero; none for other types.
std::optional<int64_t> Whole(const Json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  double d = v->get<double>();
  if (!std::isfinite(d) || d > 9e15 || d < -9e15) return int64_t(d > 0 ? 9e15 : -9e15);
  return int64_t(std::trunc(d));
}

const std::string* Text(const Json* v) {
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

bool OneOf(int64_t v, std::initializer_list<int64_t> allowed) {
  for (int64_t a : allowed)
    if (a == v) return true;
  return false;
}

// Checks the change key by key in this order; the first refused value stops, earlier ones stay.
// With write false nothing is stored: the same checks, for a change that is applied later.
Result<> Change(config::Config& c, const Json& change, size_t monitors, bool write) {
  Result<> result;
  auto refuse = [&](const char* message) { result = Fail(message, kHTTPError); };
  auto set = [&](auto& field, auto value) {
    if (write) field = std::move(value);
  };
  [&] {
    if (auto n = Whole(json::Find(change, "bitrate_kbps"))) {
      if (*n < 1000 || *n > 150000) return refuse("bandwidth must be 1-150 Mbit/s");
      set(c.BitrateK, int(*n));
    }
    if (auto n = Whole(json::Find(change, "fps"))) {
      if (!OneOf(*n, {30, 60, 90, 120, 144, 240}))
        return refuse("FPS must be 30, 60, 90, 120, 144 or 240");
      set(c.FPS, int(*n));
    }
    if (auto n = Whole(json::Find(change, "max_height"))) {
      if (!OneOf(*n, {0, 720, 1080, 1440, 2160})) return refuse("bad resolution");
      set(c.MaxHeight, int(*n));
    }
    if (auto n = Whole(json::Find(change, "start_monitor"))) {
      if (*n < 0 || *n > int64_t(monitors)) return refuse("no such monitor");
      set(c.StartMon, int(*n));
    }
    if (auto t = Text(json::Find(change, "codec"))) {
      if (*t != "h264" && *t != "hevc" && *t != "av1") return refuse("bad codec");
      set(c.Codec, *t);
    }
    if (auto t = Text(json::Find(change, "encoder"))) {
      if (*t != "auto" && *t != "nvenc" && *t != "amf" && *t != "software")
        return refuse("bad encoder");
      set(c.Encoder, *t);
    }
    if (auto t = Text(json::Find(change, "mode"))) {
      if (*t != "local" && *t != "remote") return refuse("bad mode");
      set(c.Mode, *t);
    }
    if (const Json* v = json::Find(change, "no_audio"); v && v->is_boolean()) {
      set(c.NoAudio, v->get<bool>());
    }
    if (const Json* v = json::Find(change, "show_bar"); v && v->is_boolean()) {
      set(c.ShowBar, v->get<bool>());
    }
    if (auto t = Text(json::Find(change, "name"))) {
      std::string name = TrimSpace(*t);
      if (name.empty() || name.size() > 40) return refuse("name: 1-40 characters");
      set(c.Name, name);
    }
    if (auto n = Whole(json::Find(change, "port"))) {
      if (*n < 1024 || *n > 65000) return refuse("bad port");
      set(c.Port, int(*n));
    }
    if (auto n = Whole(json::Find(change, "udp_from"))) {
      if (*n < 1024 || *n > 64980) return refuse("bad UDP range");
      set(c.UDPPorts, decltype(c.UDPPorts){int(*n), int(*n) + 49});
    }
  }();
  return result;
}

}  // namespace

Result<> Host::checkSettings(const Json& change) {
  std::lock_guard lock(*Cfg);
  return Change(*Cfg, change, Mons.size(), false);
}

Result<> Host::applySettings(const Json& change) {
  Result<> result;
  {
    std::lock_guard lock(*Cfg);
    result = Change(*Cfg, change, Mons.size(), true);
  }
  // Whatever was accepted is kept, also when a later value was refused.
  if (auto saved = Cfg->Save(); !saved && result) return Fail(saved.error());
  return result;
}

}  // namespace orvane::host
