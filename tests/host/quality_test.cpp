// The coalescing of `quality` changes: a burst applies and restarts a few times, the last value
// stays, a refused value displaces nothing. On a fake clock, so that no timing is assumed.
#include "host/quality.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "support/eventually.h"
#include "support/fake_clock.h"

namespace orvane::host {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

struct Recorder {
  std::mutex mu;
  std::vector<Json> applied;
  std::vector<std::vector<int>> restarted;

  QualityGate::Hooks Hooks() {
    return {[](const Json& c) -> Result<> {
              if (c.value("bitrate_kbps", 1000) < 1000)
                return Fail("bandwidth must be 1-150 Mbit/s");
              return {};
            },
            [this](const Json& c) -> Result<> {
              std::lock_guard lock(mu);
              applied.push_back(c);
              return {};
            },
            [this](const std::vector<int>& p) {
              std::lock_guard lock(mu);
              restarted.push_back(p);
            }};
  }
  Json Last() {
    std::lock_guard lock(mu);
    return applied.empty() ? Json() : applied.back();
  }
};

TEST(QualityGate, BurstAppliesOncePerSecondRestartsOncePerThreeAndKeepsTheLastValue) {
  testing::FakeClock clock;
  Recorder rec;
  QualityGate gate(rec.Hooks(), clock);
  // 200 changes at one instant, from two sessions watching different monitors; one of them
  // also sets the height, which later bitrate-only changes keep.
  for (int i = 0; i < 200; ++i) {
    Json change = {{"bitrate_kbps", 1000 + i}};
    if (i == 100) change["max_height"] = 720;
    EXPECT_TRUE(gate.Offer(change, {i % 2}));
  }
  EXPECT_FALSE(gate.Offer({{"bitrate_kbps", 500}}, {0})) << "refused on arrival";
  // The first one took the free slots at once; the rest waits.
  EXPECT_EQ(gate.counts().applied, 1u);
  EXPECT_EQ(gate.counts().restarts, 1u);
  EXPECT_EQ(rec.Last(), Json({{"bitrate_kbps", 1000}}));
  EXPECT_EQ(gate.counts().refused, 1u);

  ASSERT_TRUE(clock.WaitSleepers(1));
  clock.Advance(999ms);
  EXPECT_EQ(gate.counts().applied, 1u) << "not before a second has passed";
  clock.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return gate.counts().applied == 2; }));
  EXPECT_EQ(rec.Last(), Json({{"bitrate_kbps", 1199}, {"max_height", 720}}));
  EXPECT_EQ(gate.counts().restarts, 1u) << "the encoders wait for their own slot";
  ASSERT_TRUE(clock.WaitSleepers(1));
  clock.Advance(2s);
  ASSERT_TRUE(Eventually([&] { return gate.Idle(); }));
  auto c = gate.counts();
  EXPECT_EQ(c.applied, 2u);
  EXPECT_EQ(c.restarts, 2u);
  {
    std::lock_guard lock(rec.mu);
    ASSERT_EQ(rec.restarted.size(), 2u);
    EXPECT_EQ(rec.restarted[1], (std::vector<int>{0, 1})) << "every session's monitors";
  }
  // After a quiet spell a change is applied at once again.
  clock.Advance(10s);
  EXPECT_TRUE(gate.Offer({{"bitrate_kbps", 5000}}, {0}));
  EXPECT_EQ(rec.Last(), Json({{"bitrate_kbps", 5000}}));
  EXPECT_EQ(gate.counts().restarts, 3u);
}

// A change still waiting when the host stops is saved, not lost; nothing is restarted then.
TEST(QualityGate, StopAppliesWhatWaits) {
  testing::FakeClock clock;
  Recorder rec;
  auto gate = std::make_unique<QualityGate>(rec.Hooks(), clock);
  gate->Offer({{"bitrate_kbps", 2000}}, {0});
  gate->Offer({{"bitrate_kbps", 3000}}, {0});
  gate.reset();
  EXPECT_EQ(rec.Last(), Json({{"bitrate_kbps", 3000}}));
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.restarted.size(), 1u);
}

}  // namespace
}  // namespace orvane::host
