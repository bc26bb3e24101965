/*
 * Checks two base types: IP addresses, which are parsed, classified and printed in one canonical
 * form, and contexts, whose cancellation runs from parent to child. The context tests use a real
 * thread and a real deadline, so a cancellation that fails to arrive shows up as a hang or a
 * failed wait.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/context.h"
#include "base/ip.h"

namespace orvane {
namespace {

TEST(IP, ParseAndClassify) {
  struct Case {
    const char* text;
    bool ok, v4, loopback, priv, link_local;
    const char* canonical;
  } cases[] = {
      {"192.168.2.100", true, true, false, true, false, "192.168.2.100"},
      {"::ffff:10.0.0.1", true, true, false, true, false, "10.0.0.1"},
      {"127.0.0.1", true, true, true, false, false, "127.0.0.1"},
      {"::1", true, false, true, false, false, "::1"},
      {"fe80::1", true, false, false, false, true, "fe80::1"},
      {"fd12:3456::7", true, false, false, true, false, "fd12:3456::7"},
      {"169.254.3.4", true, true, false, false, true, "169.254.3.4"},
      {"172.31.255.255", true, true, false, true, false, "172.31.255.255"},
      {"172.32.0.1", true, true, false, false, false, "172.32.0.1"},
      {"2001:db8:0:0:1:0:0:1", true, false, false, false, false, "2001:db8::1:0:0:1"},
      {"8.8.8.8", true, true, false, false, false, "8.8.8.8"},
      {"01.2.3.4", false},
      {"256.1.1.1", false},
      {"1.2.3", false},
      {"1::2::3", false},
      {"", false},
      {"fe80::1%eth0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = IP::Parse(c.text);
    ASSERT_EQ(ip.has_value(), c.ok);
    // Rows that must be refused leave out the other fields, which are then zero or null and must
    // not be compared.
    if (!c.ok) continue;
    EXPECT_EQ(ip->Is4(), c.v4);
    EXPECT_EQ(ip->IsLoopback(), c.loopback);
    EXPECT_EQ(ip->IsPrivate(), c.priv);
    EXPECT_EQ(ip->IsLinkLocalUnicast(), c.link_local);
    EXPECT_EQ(ip->String(), c.canonical);
  }
  // ParseHost drops the brackets and the zone; Parse alone refuses a zone, as the last row shows.
  EXPECT_EQ(IP::ParseHost("[fe80::1%eth0]"), IP::Parse("fe80::1"));
  // A prefix of 10 bits fixes the top two bits of the second number, so 64 to 127 are inside and
  // 128 is outside.
  EXPECT_TRUE(IP::Parse("100.127.255.255")->In(IP::V4(100, 64, 0, 0), 10));
  EXPECT_FALSE(IP::Parse("100.128.0.0")->In(IP::V4(100, 64, 0, 0), 10));
}

TEST(Context, CancelReachesChildrenAndCallbacksOnce) {
  Context root;
  Context child = Context::WithCancel(root);
  int calls = 0;
  // The registration has to be kept in a variable: once it is destroyed, the callback no longer
  // runs.
  auto reg = child.OnCancel([&] { ++calls; });
  // Blocks until the cancellation of the root reaches the child; without that, the join would
  // hang.
  std::thread waiter([&] { child.Wait(); });
  root.Cancel();
  root.Cancel();
  waiter.join();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(calls, 1);
  int late = 0;
  auto reg2 = child.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);  // registered after the fact: runs at once
}

TEST(Context, ChildCancelLeavesParentAndDeadlineEndsWaits) {
  Context root;
  Context child = Context::WithCancel(root);
  child.Cancel();
  EXPECT_FALSE(root.Done());
  Context timed = Context::WithTimeout(root, std::chrono::milliseconds(30));
  EXPECT_FALSE(timed.Done());
  // True means the context ended, here by its 30 ms deadline and long before the 5 seconds given
  // to the wait.
  EXPECT_TRUE(timed.WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(timed.Done());
  int calls = 0;
  {
    auto reg = root.OnCancel([&] { ++calls; });
  }  // unregistered
  root.Cancel();
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace orvane
