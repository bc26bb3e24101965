// Input events from the input and mouse channels, decoded and applied to a handler whose
// injector records nothing: no event may crash it, whatever its fields say.
#include <cstdint>
#include <string_view>

#include "input/event.h"
#include "input/handler.h"

namespace {
class Null final : public orvane::input::Injector {
 public:
  orvane::Result<> Button(int, bool) override { return {}; }
  orvane::Result<> Key(uint16_t, bool, bool) override { return {}; }
  orvane::Result<> MoveAbs(int, int) override { return {}; }
  orvane::Result<> MoveRel(int, int) override { return {}; }
  orvane::Result<> Text(const std::string&) override { return {}; }
  orvane::Result<> Wheel(int, int) override { return {}; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  static input::Handler handler(
      std::make_shared<Null>(),
      {proto::Monitor{0, "a", "g", 0, 0, -1920, 0, 1920, 1080, 100, false},
       proto::Monitor{1, "b", "g", 0, 1, 0, 0, 2560, 1440, 150, true}});
  handler.Receive(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
