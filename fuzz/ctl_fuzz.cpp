// Control-channel messages: decoding never crashes or accepts what it cannot describe.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proto/ctl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = orvane::proto::DecodeCtl(std::string_view(reinterpret_cast<const char*>(data), size));
  if (m && !m->c.is_number()) std::abort();
  return 0;
}
