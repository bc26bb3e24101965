// host.json as a hand edit may leave it: decoding never crashes, and whatever decodes survives
// its own encoding.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  auto parsed = json::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  config::Config cfg;
  if (!config::Decode(*parsed, cfg)) return 0;
  config::ApplyDefaults(cfg, "fuzz");
  std::string text = cfg.EncodeLocked();
  auto again = json::Parse(text);
  config::Config round;
  if (!again || !config::Decode(*again, round)) std::abort();
  if (round.EncodeLocked() != text) std::abort();
  return 0;
}
