/*
 * Keeps header fields as an ordered list that may repeat names, and turns statuses into error
 * kinds.
 */
#include <algorithm>

#include "base/strings.h"
#include "net/client.h"

namespace orvane::net {

std::string StatusKind(int status) { return "net.status-" + std::to_string(status); }

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    // Among repeated names the earliest wins.
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Drops every repeat, so the new field stands alone and moves to the end.
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

}  // namespace orvane::net
