#include "input/handler.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "base/log.h"
#include "base/utf.h"

namespace orvane::input {

namespace {

// Offset of the nearest pixel to the fraction v of a span of n pixels.
int PixelOffset(double v, int n) {
  if (std::isnan(v)) v = 0;
  v = std::clamp(v, 0.0, 1.0);
  return int(std::trunc(v * double(n - 1) + 0.5));
}

// Characters as they would be typed: an invalid byte counts as one (it becomes U+FFFD).
size_t CodePoints(std::string_view s) { return utf::Decode(s).size(); }

}  // namespace

Result<Point> ToDesktop(const std::vector<proto::Monitor>& monitors, int id, double x, double y) {
  for (const auto& m : monitors) {
    if (m.ID != id) continue;
    return Point{m.X + PixelOffset(x, m.W), m.Y + PixelOffset(y, m.H)};
  }
  return Errorf("no monitor %d", id);
}

Handler::Handler(std::shared_ptr<Injector> inj, std::vector<proto::Monitor> mons)
    : inj_(std::move(inj)), mons_(std::move(mons)) {}

Result<> Handler::Apply(const Event& e) {
  std::lock_guard lock(mu_);
  if (closed_ || !allowed_) return {};
  if (e.T == "mm") {
    Point p = ORV_TRY(ToDesktop(mons_, e.M, e.X, e.Y));
    return inj_->MoveAbs(p.X, p.Y);
  }
  if (e.T == "mr") return inj_->MoveRel(e.DX, e.DY);
  if (e.T == "mb") {
    if (e.B < 0 || e.B > 4) return Errorf("bad button %d", e.B);
    auto it = btns_.find(e.B);
    bool pressed = it != btns_.end() && it->second;
    if (pressed == e.D) return {};
    // A release that fails keeps the button recorded as pressed, so that the next release or
    // ReleaseAll tries again instead of leaving it stuck.
    Result<> r = inj_->Button(e.B, e.D);
    if (e.D || r) btns_[e.B] = e.D;
    return r;
  }
  if (e.T == "wh") return inj_->Wheel(e.DX, e.DY);
  if (e.T == "txt") {
    if (CodePoints(e.S) > kMaxTextChars) return Fail("text too long");
    return inj_->Text(e.S);
  }
  if (e.T == "k") {
    auto key = LookupKey(e.C);
    if (!key) return {};
    if (e.D) {
      keys_.insert(*key);
      return inj_->Key(key->Scan, key->Ext, true);
    }
    if (!keys_.contains(*key)) return {};
    Result<> r = inj_->Key(key->Scan, key->Ext, false);
    if (r) keys_.erase(*key);  // as with buttons: a failed release is tried again later
    return r;
  }
  return Errorf("unknown event %q", e.T);
}

void Handler::Receive(std::string_view message) {
  auto event = DecodeEvent(message);
  if (!event) return;
  if (auto r = Apply(*event); !r) log::Printf("input: %v", r.error());
}

void Handler::releaseAllLocked() {
  for (const Key& k : keys_) (void)inj_->Key(k.Scan, k.Ext, false);
  for (const auto& [button, pressed] : btns_) {
    if (pressed) (void)inj_->Button(button, false);
  }
  keys_.clear();
  btns_.clear();
}

void Handler::ReleaseAll() {
  std::lock_guard lock(mu_);
  releaseAllLocked();
}

void Handler::SetAllowed(bool allowed) {
  std::lock_guard lock(mu_);
  if (!allowed) releaseAllLocked();
  allowed_ = allowed;
}

void Handler::Close() {
  std::lock_guard lock(mu_);
  releaseAllLocked();
  closed_ = true;
}

std::vector<Key> Handler::HeldKeys() const {
  std::lock_guard lock(mu_);
  return {keys_.begin(), keys_.end()};
}

std::vector<int> Handler::HeldButtons() const {
  std::lock_guard lock(mu_);
  std::vector<int> out;
  for (const auto& [button, pressed] : btns_) {
    if (pressed) out.push_back(button);
  }
  return out;
}

}  // namespace orvane::input
