// Input path costs: a pointer move through the session handler, and a round trip through the
// injection thread (with nothing to inject, and with XTest on a real Xvfb).
#include <benchmark/benchmark.h>

#include <atomic>

#include "input/event.h"
#include "input/handler.h"
#include "input/injection_thread.h"
#include "input/linux/xtest_injector.h"
#include "support/xvfb.h"

namespace orvane::input {
namespace {

// Records the last move and counts calls, without allocating.
class LastMove final : public Injector {
 public:
  Result<> Button(int, bool) override { return count(); }
  Result<> Key(uint16_t, bool, bool) override { return count(); }
  Result<> MoveAbs(int x, int y) override {
    x_ = x;
    y_ = y;
    return count();
  }
  Result<> MoveRel(int, int) override { return count(); }
  Result<> Text(const std::string&) override { return count(); }
  Result<> Wheel(int, int) override { return count(); }
  int x_ = 0, y_ = 0;
  int64_t calls_ = 0;

 private:
  Result<> count() {
    ++calls_;
    return {};
  }
};

std::vector<proto::Monitor> TwoMonitors() {
  proto::Monitor a, b;
  a.ID = 0;
  a.W = 1920;
  a.H = 1080;
  b.ID = 1;
  b.X = 1920;
  b.W = 2560;
  b.H = 1440;
  return {a, b};
}

void BM_ApplyMove(benchmark::State& state) {
  auto inj = std::make_shared<LastMove>();
  Handler h(inj, TwoMonitors());
  Event e;
  e.T = "mm";
  e.M = 1;
  double x = 0;
  for (auto _ : state) {
    e.X = x;
    e.Y = 1 - x;
    benchmark::DoNotOptimize(h.Apply(e));
    x = x >= 1 ? 0 : x + 0.001;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApplyMove);

// As the session sees it: the channel's text decoded, then applied.
void BM_ReceiveMove(benchmark::State& state) {
  auto inj = std::make_shared<LastMove>();
  Handler h(inj, TwoMonitors());
  const std::string msg = R"({"t":"mm","m":1,"x":0.4183,"y":0.7712})";
  for (auto _ : state) h.Receive(msg);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiveMove);

struct Item {
  int value = 0;
};

void BM_InjectionThreadRoundTrip(benchmark::State& state) {
  std::atomic<int64_t> sum = 0;
  InjectionThread<Item> t(64, [&](Item& i) {
    sum += i.value;
    return Result<>{};
  });
  for (auto _ : state) benchmark::DoNotOptimize(t.Send(Item{1}));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InjectionThreadRoundTrip)->UseRealTime();

// Round trips of a key press or release through the XTest injector to an Xvfb server (the
// server's answer included), and posted pointer moves.
class XServer {
 public:
  static XServer& Get() {
    static XServer s;
    return s;
  }
  Injector* inj() { return inj_.get(); }

 private:
  XServer() {
    if (!x_.ok()) return;
    if (auto inj = NewXTestInjector(x_.display())) inj_ = std::move(*inj);
  }
  testing::Xvfb x_{"1920x1080x24"};
  std::unique_ptr<Injector> inj_;
};

void BM_XTestKeyRoundTrip(benchmark::State& state) {
  Injector* inj = XServer::Get().inj();
  if (!inj) {
    state.SkipWithError("no Xvfb");
    return;
  }
  bool down = true;
  for (auto _ : state) {
    benchmark::DoNotOptimize(inj->Key(0x1E, false, down));
    down = !down;
  }
  if (!down) (void)inj->Key(0x1E, false, false);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_XTestKeyRoundTrip)->UseRealTime();

void BM_XTestPostedMove(benchmark::State& state) {
  Injector* inj = XServer::Get().inj();
  if (!inj) {
    state.SkipWithError("no Xvfb");
    return;
  }
  int x = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(inj->MoveAbs(x, 500));
    x = (x + 1) % 1920;
  }
  (void)inj->Key(0x1E, false, false);  // waits until the moves before it are done
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_XTestPostedMove)->UseRealTime();

}  // namespace
}  // namespace orvane::input
