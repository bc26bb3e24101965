/*
 * Builds the question put to the person at this PC and turns a typed line into one of three
 * answers.
 */
#include "hostmain/ask.h"

#include "base/format.h"
#include "base/strings.h"

namespace orvane::hostmain {

std::string AskText(std::string_view helper) {
  return Format("%s wants to see and control this PC. Allow?", std::string(helper));
}

Attended ParseAnswer(std::string_view line) {
  // Trimmed and lowered first, so " View " matches "view".
  std::string a = AsciiLower(TrimSpace(line));
  if (a.empty() || a == "a" || a == "allow" || a == "y" || a == "yes") return Attended::kAllow;
  if (a == "v" || a == "view" || a == "view only") return Attended::kViewOnly;
  return Attended::kRefuse;
}

}  // namespace orvane::hostmain
