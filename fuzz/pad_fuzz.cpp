// Gamepad states from the pad channel: decoding and the report arithmetic never crash.
#include <cstdint>
#include <string_view>

#include "pad/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = orvane::pad::DecodeState(std::string_view(reinterpret_cast<const char*>(data), size));
  if (s) (void)orvane::pad::ToReport(*s);
  return 0;
}
