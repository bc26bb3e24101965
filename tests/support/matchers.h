// Matchers for this code's own types, so that a failed check says why in the code's own words.
#pragma once

#include <gmock/gmock.h>

namespace orvane {

// A Result that holds a value; on failure the message shows the error's message.
//   ASSERT_THAT(Load(path), IsOk());
MATCHER(IsOk, negation ? "fails" : "succeeds") {
  if (arg.has_value()) return true;
  *result_listener << "fails: " << arg.error().message();
  return false;
}

}  // namespace orvane
