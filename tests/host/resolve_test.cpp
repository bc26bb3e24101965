// ResolveHost through the system's resolver: an address literal comes back as that address in
// either family (the bytes in order), a name from the hosts file resolves, and a failed lookup
// names what was looked up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/service_client.h"
#include "support/matchers.h"

namespace orvane::host {
namespace {

TEST(ResolveHost, GivesTheAddressOfALiteralInEitherFamily) {
  for (const char* literal : {"127.0.0.1", "192.0.2.55", "::1", "2001:db8::7", "fe80::1:2"}) {
    SCOPED_TRACE(literal);
    auto r = ResolveHost(literal);
    ASSERT_THAT(r, IsOk());
    ASSERT_FALSE(r->empty());
    for (const IP& ip : *r) EXPECT_EQ(ip.String(), literal);
  }
}

TEST(ResolveHost, ResolvesANameOfTheHostsFile) {
  auto r = ResolveHost("localhost");
  ASSERT_THAT(r, IsOk());
  ASSERT_FALSE(r->empty());
  for (const IP& ip : *r) EXPECT_TRUE(ip.IsLoopback()) << ip.String();
}

TEST(ResolveHost, AFailedLookupNamesTheName) {
  auto r = ResolveHost("");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("resolve : "));
}

}  // namespace
}  // namespace orvane::host
