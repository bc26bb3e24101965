// Signalling messages from viewers: decoding never crashes; what decodes survives a round trip.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proto/signal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::proto;
  auto m = DecodeMsg(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  auto again = DecodeMsg(Encode(*m));
  if (!again || !(*again == *m)) std::abort();
  return 0;
}
