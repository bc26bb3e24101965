#include "input/injector.h"

namespace orvane::input {

namespace {
constexpr char kNone[] = "input injection is not available on this platform yet";
// Until the XTest injector lands, every event is refused with a clear error.
class Unavailable final : public Injector {
 public:
  Result<> Button(int, bool) override { return Fail(kNone); }
  Result<> Key(uint16_t, bool, bool) override { return Fail(kNone); }
  Result<> MoveAbs(int, int) override { return Fail(kNone); }
  Result<> MoveRel(int, int) override { return Fail(kNone); }
  Result<> Text(const std::string&) override { return Fail(kNone); }
  Result<> Wheel(int, int) override { return Fail(kNone); }
};
}  // namespace

Result<std::unique_ptr<Injector>> NewInjector() {
  return std::unique_ptr<Injector>(new Unavailable());
}

}  // namespace orvane::input
