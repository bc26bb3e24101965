// The media pool wakes as few threads as it can: a ready strand waits for a running thread when
// those have little backlog. These tests hold it to what that must never cost: a task left
// waiting for ever, a strand run out of order or twice at once, or one stuck strand holding up
// the others.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "rtc/strand.h"

namespace orvane::rtc {
namespace {

using namespace std::chrono_literals;

// Counts up to a target; waits for it with a deadline.
class Tally {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    cv_.notify_all();
  }
  bool WaitFor(int target, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return count_ >= target; });
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

TEST(Pool, StuckStrandsHoldUpNoOtherWhileAThreadIsFree) {
  struct Case {
    int threads, strands, rounds;
  };
  for (Case c : {Case{2, 1, 1}, Case{8, 3, 1}, Case{2, 40, 50}, Case{4, 40, 50}, Case{8, 40, 50}}) {
    const int threads = c.threads;
    SCOPED_TRACE(testing::Message() << threads << " threads, " << c.strands << " strands");
    Pool pool(threads);
    // Every thread but one is held in a task that does not return until released.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Tally stuck;
    std::vector<std::shared_ptr<Strand>> held;
    for (int i = 0; i < threads - 1; ++i) {
      held.push_back(pool.NewStrand());
      held.back()->Post([&, released] {
        stuck.Add();
        released.wait();
      });
    }
    EXPECT_TRUE(stuck.WaitFor(threads - 1, 30s));
    // The others' work, posted the way frames are: a task to every strand at once, again and
    // again, also to the stuck ones (whose tasks wait their turn); or a lone task, which no
    // backlog ever wakes a thread for.
    const int kStrands = c.strands, kRounds = c.rounds;
    std::vector<std::shared_ptr<Strand>> others;
    for (int i = 0; i < kStrands; ++i) others.push_back(pool.NewStrand());
    Tally done;
    for (int r = 0; r < kRounds; ++r) {
      for (auto& s : others) s->Post([&] { done.Add(); });
      for (auto& s : held) s->Post([] {});
    }
    EXPECT_TRUE(done.WaitFor(kStrands * kRounds, 60s))
        << done.count() << " of " << kStrands * kRounds << " tasks ran";
    release.set_value();
    for (auto& s : held) s->Close();
    for (auto& s : others) s->Close();
  }
}

TEST(Pool, EveryTaskRunsOnceAndInOrderWithManyPosters) {
  struct Case {
    int threads;
    bool slow;  // some tasks take longer than a thread counts as coming back soon
  };
  for (Case c : {Case{1, false}, Case{3, false}, Case{8, false}, Case{3, true}, Case{8, true}}) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads" << (c.slow ? ", slow tasks" : ""));
    Pool pool(c.threads);
    constexpr int kPosters = 6, kStrandsEach = 6, kTasks = 400;
    struct Lane {
      std::shared_ptr<Strand> strand;
      int next = 0;  // touched by the strand's tasks only
      std::atomic<int> inside{0}, overlaps{0}, disorders{0};
    };
    std::vector<Lane> lanes(kPosters * kStrandsEach);
    for (auto& l : lanes) l.strand = pool.NewStrand();
    Tally done;
    {
      std::vector<std::jthread> posters;
      for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
          for (int t = 0; t < kTasks; ++t) {
            for (int k = 0; k < kStrandsEach; ++k) {
              Lane& l = lanes[size_t(p * kStrandsEach + k)];
              bool slow = c.slow && (t * kStrandsEach + k) % 97 == 0;
              l.strand->Post([&l, &done, t, slow] {
                if (l.inside++ > 0) ++l.overlaps;
                if (l.next++ != t) ++l.disorders;
                if (slow) std::this_thread::sleep_for(3ms);
                --l.inside;
                done.Add();
              });
            }
            if (t % 50 == 0) std::this_thread::yield();
          }
        });
      }
    }
    const int all = kPosters * kStrandsEach * kTasks;
    EXPECT_TRUE(done.WaitFor(all, 120s)) << done.count() << " of " << all << " tasks ran";
    for (auto& l : lanes) l.strand->Close();
    for (size_t i = 0; i < lanes.size(); ++i) {
      EXPECT_EQ(lanes[i].overlaps.load(), 0) << "strand " << i << " ran two tasks at once";
      EXPECT_EQ(lanes[i].disorders.load(), 0) << "strand " << i << " ran tasks out of order";
    }
  }
}

}  // namespace
}  // namespace orvane::rtc
