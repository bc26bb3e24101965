/*
 * Checks that the IsOk matcher accepts results with and without a value, and explains a failure
 * with the error's own message.
 */
#include "support/matchers.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace orvane {
namespace {

TEST(IsOk, ExplainsAFailureWithTheErrorsMessage) {
  Result<int> three = 3;
  Result<> done;
  Result<int> missing = Fail("open host.json: no such file");
  EXPECT_THAT(three, IsOk());
  EXPECT_THAT(done, IsOk());
  EXPECT_THAT(missing, ::testing::Not(IsOk()));
  ::testing::StringMatchResultListener why;
  // The listener receives the explanation that a failed EXPECT_THAT would print.
  EXPECT_FALSE(::testing::ExplainMatchResult(IsOk(), missing, &why));
  EXPECT_EQ(why.str(), "fails: open host.json: no such file");
}

}  // namespace
}  // namespace orvane
