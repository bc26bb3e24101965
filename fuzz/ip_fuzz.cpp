// Addresses from peers and settings: what parses prints back to the same address.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/ip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ip = orvane::IP::ParseHost(text);
  if (!ip) return 0;
  auto again = orvane::IP::Parse(ip->String());
  if (!again || !(*again == *ip)) std::abort();
  return 0;
}
