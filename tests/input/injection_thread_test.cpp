/*
 * Tests InjectionThread, which performs queued items on one thread and hands each Send the result
 * of its own item, and then the ScanToEvdev key mapping. Gated is the perform callback: an item
 * with a negative value parks the injection thread inside Perform until Open is called. While it
 * is parked a test can build up a queue and watch it through Pending, then open the gate and read
 * from Seen what was performed and in which order.
 */
#include "input/injection_thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <thread>

#include "base/format.h"
#include "input/evdev_keys.h"
#include "input/keys.h"

namespace orvane::input {
namespace {

using ::testing::ElementsAre;

// An item as the X injector queues them: a move (folded) or anything else.
struct Item {
  bool move = false;
  int value = 0;
};

// True means next has been absorbed into queued and needs no entry of its own. The newer value
// replaces the older one, so 1 followed by 2 leaves 2. Both must be moves, which keeps a click
// from being swallowed.
bool FoldMoves(Item& queued, const Item& next) {
  if (!queued.move || !next.move) return false;
  queued.value = next.value;
  return true;
}

// Performs items on the thread, one at a time, until the test opens the gate.
class Gated {
 public:
  Result<> Perform(Item& item) {
    // The lock lives only in this block, because mu_ is locked again below and a std::mutex cannot
    // be locked twice by one thread. The wait gives mu_ up, so the test can call WaitBlocked and
    // Open meanwhile.
    if (item.value < 0) {
      std::unique_lock lock(mu_);
      // Set under the lock and never cleared, so WaitBlocked returns whether it is called before
      // or after this point.
      blocked_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
    }
    std::lock_guard lock(mu_);
    seen_.push_back(Format("%s%d", item.move ? "move " : "item ", item.value));
    threads_.insert(std::this_thread::get_id());
    // The item is recorded before it fails, so failed items count in Seen too.
    if (item.value == 13) return Fail("unlucky");
    return {};
  }
  // Once this returns, the blocking item has left the queue, so Pending counts just what is sent
  // afterwards.
  void WaitBlocked() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return blocked_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  size_t Threads() {
    std::lock_guard lock(mu_);
    return threads_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool blocked_ = false, open_ = false;
  std::vector<std::string> seen_;
  std::set<std::thread::id> threads_;
};

TEST(InjectionThread, SendReturnsEachItemsOwnResultFromOneThread) {
  // Declared before the thread, so it is destroyed after it: the callback holds a reference to it.
  Gated g;
  InjectionThread<Item> t(64, [&](Item& i) { return g.Perform(i); });
  std::vector<std::jthread> senders;
  std::atomic<int> failures = 0;
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < 50; ++i) {
        // The values do not overlap between senders: sender 2 sends 200 to 249. Only sender 0
        // reaches 13, hence a single failure.
        auto r = t.Send(Item{false, s * 100 + i});
        if (!r) {
          EXPECT_EQ(s * 100 + i, 13);
          EXPECT_EQ(r.error().message(), "unlucky");
          ++failures;
        }
      }
    });
  }
  // Destroying the jthreads joins them, so all 4 * 50 = 200 sends have returned before the counts
  // are read.
  senders.clear();
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(g.Seen().size(), 200u);
  EXPECT_EQ(g.Threads(), 1u);
}

// Polls for up to 2000 * 5 ms = 10 seconds, since items sent from other threads reach the queue at
// an unknown moment.
void WaitPending(const InjectionThread<Item>& t, size_t n) {
  for (int i = 0; i < 2000 && t.Pending() != n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(t.Pending(), n);
}

TEST(InjectionThread, PendingMovesFoldIntoTheLatestAndKeepTheirPlace) {
  Gated g;
  InjectionThread<Item> t(
      64, [&](Item& i) { return g.Perform(i); }, FoldMoves);
  // Send returns only after its item is performed, and this one parks the injection thread, so it
  // needs a thread of its own.
  std::jthread blocker([&] { EXPECT_TRUE(t.Send(Item{false, -1})); });
  g.WaitBlocked();
  // While the thread is busy, a thousand moves arrive with a click among them.
  for (int i = 1; i <= 500; ++i) t.Post(Item{true, i});
  WaitPending(t, 1);
  std::jthread click([&] { EXPECT_TRUE(t.Send(Item{false, 7})); });
  // The click must be in the queue before the next moves are posted. Otherwise 501 and later would
  // fold into the pending move 500 and end up ahead of the click.
  WaitPending(t, 2);
  for (int i = 501; i <= 1000; ++i) t.Post(Item{true, i});
  // The last entry is now the click, which does not fold, so 501 starts a third entry and the
  // moves after it fold into that one.
  WaitPending(t, 3);
  g.Open();
  click.join();
  blocker.join();
  // Nobody waits for a posted move. This item is queued behind move 1000, so when it returns Seen
  // is complete.
  ASSERT_TRUE(t.Send(Item{false, 99}));
  EXPECT_THAT(g.Seen(), ElementsAre("item -1", "move 500", "item 7", "move 1000", "item 99"));
}

// Stopping while an item is performed and another waits: nobody is left waiting, and later
// sends fail at once.
TEST(InjectionThread, StopLeavesNoSenderWaiting) {
  Gated g;
  auto t = std::make_unique<InjectionThread<Item>>(64, [&](Item& i) { return g.Perform(i); });
  std::jthread blocker([&] { EXPECT_TRUE(t->Send(Item{false, -1})); });
  g.WaitBlocked();
  // Written by the second thread and read only after that thread is joined, so it needs no lock.
  Result<> queued;
  std::jthread second([&] { queued = t->Send(Item{false, 5}); });
  WaitPending(*t, 1);
  // Runs beside the opening of the gate, so either may come first; that is why both outcomes for
  // the queued item are accepted below.
  std::jthread stopper([&] { t->Stop(); });
  g.Open();
  stopper.join();
  second.join();
  blocker.join();
  // The queued item was either performed before the stop took hold or failed by it.
  if (queued) {
    EXPECT_THAT(g.Seen(), ElementsAre("item -1", "item 5"));
  } else {
    EXPECT_EQ(queued.error().message(), "input injector stopped");
    EXPECT_THAT(g.Seen(), ElementsAre("item -1"));
  }
  EXPECT_EQ(t->Send(Item{false, 6}).error().message(), "input injector stopped");
  t->Post(Item{true, 1});  // ignored, never blocks
  EXPECT_EQ(t->Pending(), 0u);
}

TEST(ScanToEvdev, EveryTableKeyHasAnEvdevKey) {
  std::set<int> seen;
  for (const auto& [code, key] : KeyTable()) {
    SCOPED_TRACE(code);
    auto ev = ScanToEvdev(key.Scan, key.Ext);
    ASSERT_TRUE(ev.has_value());
    // insert reports false when the number is already in the set, which would mean that two keys
    // arrive as the same one.
    EXPECT_TRUE(seen.insert(*ev).second) << "two keys share evdev " << *ev;
  }
  // Known evdev numbers (linux/input-event-codes.h).
  struct Case {
    const char* code;
    int evdev;
  };
  std::vector<Case> cases = {
      {"Escape", 1},         {"KeyA", 30},          {"ShiftLeft", 42},   {"F10", 68},
      {"NumpadDecimal", 83}, {"IntlBackslash", 86}, {"F12", 88},         {"NumpadEnter", 96},
      {"ControlRight", 97},  {"NumpadDivide", 98},  {"PrintScreen", 99}, {"AltRight", 100},
      {"Home", 102},         {"ArrowUp", 103},      {"ArrowLeft", 105},  {"ArrowRight", 106},
      {"ArrowDown", 108},    {"Delete", 111},       {"MetaLeft", 125},   {"ContextMenu", 127}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Plain keys can keep their number, as KeyA with scan code 0x1E = 30 does, while extended ones
    // do not: ArrowUp is 0x48 with Ext set and becomes 103.
    auto k = LookupKey(c.code);
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(ScanToEvdev(k->Scan, k->Ext), c.evdev);
  }
  // Codes without a key give no value. The last one shows that Ext is part of the lookup: 0x01 is
  // Escape without it and nothing with it.
  EXPECT_FALSE(ScanToEvdev(0x00, false).has_value());
  EXPECT_FALSE(ScanToEvdev(0x59, false).has_value());
  EXPECT_FALSE(ScanToEvdev(0x01, true).has_value());
}

}  // namespace
}  // namespace orvane::input
