// Request paths: decoding and cleaning never crash, and a cleaned path never climbs above the
// root, so a file lookup can only ever name embedded files.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/http.h"
#include "host/routes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::host;
  auto path = DecodePath(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!path) return 0;
  std::string clean = CleanPath(*path);
  if (clean.empty() || clean[0] != '/') std::abort();
  if (clean.find("/../") != std::string::npos || clean.ends_with("/..")) std::abort();
  if (clean.find("//") != std::string::npos) std::abort();
  return 0;
}
