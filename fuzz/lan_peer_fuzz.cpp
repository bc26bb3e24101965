// Discovery datagrams from anyone on the network: decoding never crashes, and what decodes
// survives its own encoding.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proto/lan_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::proto;
  auto p = DecodeLANPeer(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!p) return 0;
  if (!DecodeLANPeer(Encode(*p))) std::abort();
  return 0;
}
