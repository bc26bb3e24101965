#include "base/background.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "support/eventually.h"

namespace orvane {
namespace {

using testing::Eventually;

// The address space the process has mapped, in MiB: every thread that has ended without being
// joined keeps its stack mapped.
long MappedMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  statm >> pages;
  return pages * ::sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

// A gate that tasks wait at until the test opens it (or until they are asked to stop).
struct Gate {
  std::mutex mu;
  std::condition_variable_any cv;
  bool open = false;

  void Open() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  // True when opened, false when asked to stop first.
  bool Wait(std::stop_token stop) {
    std::unique_lock lock(mu);
    return cv.wait(lock, stop, [&] { return open; });
  }
};

TEST(Background, FinishedTasksAreJoinedByTheNextRun) {
  constexpr int kTasks = 200;
  Background bg;
  ASSERT_TRUE(bg.Run([] {}));
  ASSERT_TRUE(Eventually([&] { return bg.Running() == 0; }));
  long before = MappedMiB();
  std::atomic<int> ran{0};
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(bg.Run([&] { ++ran; }));
    ASSERT_TRUE(Eventually([&] { return bg.Running() == 0; }, std::chrono::seconds(30),
                           std::chrono::milliseconds(1)))
        << "task " << i;
  }
  EXPECT_EQ(ran, kTasks);
  // Unjoined, the ended threads would keep 2 to 8 MiB of stack each: 400 MiB at the least.
  EXPECT_LT(MappedMiB() - before, 100) << "mapped before: " << before << " MiB";
}

TEST(Background, DestructionStopsAndJoinsEveryTask) {
  // Each kind of task, alone and all together: when the destructor returns, every one has ended.
  enum Kind { kQuick, kWaitsForStop, kStartsAnotherAsItEnds };
  struct Case {
    const char* name;
    std::vector<Kind> tasks;
  } cases[] = {
      {"a task that has ended", {kQuick}},
      {"a task that runs until asked to stop", {kWaitsForStop}},
      {"a task that starts another as it ends", {kStartsAnotherAsItEnds}},
      {"many of each",
       {kWaitsForStop, kQuick, kStartsAnotherAsItEnds, kWaitsForStop, kQuick,
        kStartsAnotherAsItEnds}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> ended{0};
    int expected = 0;
    {
      auto owned = std::make_unique<Background>();
      Background* bg = owned.get();
      for (Kind k : c.tasks) {
        switch (k) {
          case kQuick:
            ASSERT_TRUE(bg->Run([&] { ++ended; }));
            ++expected;
            break;
          case kWaitsForStop:
            ASSERT_TRUE(bg->Run([&](std::stop_token stop) {
              std::mutex mu;
              std::condition_variable_any cv;
              std::unique_lock lock(mu);
              cv.wait(lock, stop, [] { return false; });
              ++ended;
            }));
            ++expected;
            break;
          case kStartsAnotherAsItEnds:
            // It ends only once asked to stop, so the one it starts comes while joining.
            ASSERT_TRUE(bg->Run([&](std::stop_token stop) {
              std::mutex mu;
              std::condition_variable_any cv;
              std::unique_lock lock(mu);
              cv.wait(lock, stop, [] { return false; });
              EXPECT_TRUE(bg->Run([&] { ++ended; }));
              ++ended;
            }));
            expected += 2;
            break;
        }
      }
      owned.reset();
      EXPECT_EQ(ended, expected);
    }
  }
}

TEST(Background, ATaskThatEndsItselfLeavesRoomForTheNext) {
  // At most two at once: a third waits for one of them to end, by itself, without the others.
  Background bg(2);
  Gate first, second;
  std::atomic<int> opened{0}, refused_ran{0};
  ASSERT_TRUE(bg.Run([&](std::stop_token stop) { opened += first.Wait(stop); }));
  ASSERT_TRUE(bg.Run([&](std::stop_token stop) { opened += second.Wait(stop); }));
  EXPECT_EQ(bg.Running(), 2);
  EXPECT_FALSE(bg.Run([&] { ++refused_ran; }));

  first.Open();
  ASSERT_TRUE(Eventually([&] { return bg.Running() == 1; }));
  EXPECT_EQ(opened, 1);
  Gate third;
  ASSERT_TRUE(bg.Run([&](std::stop_token stop) { opened += third.Wait(stop); }));
  EXPECT_FALSE(bg.Run([&] { ++refused_ran; }));

  // The two left are asked to stop: their gates never open.
  bg.JoinAll();
  EXPECT_EQ(bg.Running(), 0);
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(refused_ran, 0);
  EXPECT_TRUE(bg.Run([&] { ++refused_ran; }));
  bg.JoinAll();
  EXPECT_EQ(refused_ran, 1);
}

}  // namespace
}  // namespace orvane
