/*
 * Queues viewer input between the thread that receives it and a worker that applies it. Push
 * decodes and queues under the mutex, and run takes events from the front and calls the handler
 * outside it, so a slow handler does not block Push. The queue is bounded by folding moves and
 * dropping the least important events. Under the lock, texts_ matches the number of text events
 * waiting, so code that adds or removes events must keep it in step.
 */
#include "input/feed.h"

#include <limits>

#include "base/log.h"

namespace orvane::input {
namespace {

bool IsRelease(const Event& e) { return (e.T == "k" || e.T == "mb") && !e.D; }
bool IsText(const Event& e) { return e.T == "txt"; }

// Which waiting event goes first when room is needed: lower goes sooner; releases never go.
constexpr int kNever = std::numeric_limits<int>::max();
int DropRank(const Event& e) {
  if (e.T == "mm" || e.T == "mr") return 0;
  if (e.T == "wh") return 1;
  if (IsText(e)) return 2;
  if (IsRelease(e)) return kNever;
  return 3;
}

// Adds in 64 bits because signed int overflow is undefined: 2147483647 + 1 stays 2147483647.
int SaturatedSum(int a, int b) {
  int64_t s = int64_t(a) + int64_t(b);
  if (s > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (s < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return int(s);
}

}  // namespace

Feed::Feed(std::shared_ptr<Handler> handler)
    : handler_(std::move(handler)), thread_([this](std::stop_token stop) { run(stop); }) {}

Feed::~Feed() { Close(); }

void Feed::Push(std::string_view message) {
  auto event = DecodeEvent(message);
  if (!event) return;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    queueLocked(std::move(*event));
  }
  cv_.notify_one();
}

void Feed::queueLocked(Event e) {
  // Only the back is folded into, so a move never overtakes the click or key sent after it.
  if (!queue_.empty()) {
    Event& back = queue_.back();
    if (e.T == "mm" && back.T == "mm") {
      back = std::move(e);
      ++counts_.queued;
      ++counts_.folded;
      return;
    }
    if (e.T == "mr" && back.T == "mr") {
      back.DX = SaturatedSum(back.DX, e.DX);
      back.DY = SaturatedSum(back.DY, e.DY);
      ++counts_.queued;
      ++counts_.folded;
      return;
    }
  }
  if (IsText(e) && texts_ >= kQueuedTexts) {
    ++counts_.dropped;
    return;
  }
  if (queue_.size() >= kQueuedEvents) {
    auto victim = queue_.end();
    int rank = kNever;
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      // The strict comparison picks the oldest event of the lowest rank. With a wheel event (1)
      // and a key press (3) waiting, a new text (2) pushes out the wheel event, while a new move
      // (0) is dropped itself.
      if (int r = DropRank(*it); r < rank) {
        rank = r;
        victim = it;
      }
    }
    // The newcomer goes itself when everything waiting matters more (a release matters most).
    if (victim == queue_.end() || rank > DropRank(e)) {
      ++counts_.dropped;
      return;
    }
    if (IsText(*victim)) --texts_;
    queue_.erase(victim);
    ++counts_.dropped;
  }
  if (IsText(e)) ++texts_;
  queue_.push_back(std::move(e));
  ++counts_.queued;
}

void Feed::run(std::stop_token stop) {
  for (;;) {
    Event e;
    {
      std::unique_lock lock(mu_);
      // Returns false only when a stop is requested and the queue is empty, which is why Close
      // empties it first.
      if (!cv_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
      e = std::move(queue_.front());
      queue_.pop_front();
      if (IsText(e)) --texts_;
      ++counts_.applied;
    }
    if (auto r = handler_->Apply(e); !r) log::Printf("input: %v", r.error());
  }
}

void Feed::ReleaseAll() {
  {
    // Emptied before the handler releases, so a press still waiting cannot be applied after the
    // release.
    std::lock_guard lock(mu_);
    counts_.dropped += queue_.size();
    queue_.clear();
    texts_ = 0;
  }
  handler_->ReleaseAll();
}

void Feed::SetAllowed(bool allowed) {
  if (!allowed) {
    std::lock_guard lock(mu_);
    counts_.dropped += queue_.size();
    queue_.clear();
    texts_ = 0;
  }
  handler_->SetAllowed(allowed);
}

// The destructor calls this again after an explicit Close, so the handler's Close must tolerate a
// second call.
void Feed::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    counts_.dropped += queue_.size();
    queue_.clear();
    texts_ = 0;
  }
  thread_.request_stop();
  // A thread cannot join itself, so the join is skipped when the handler closes the feed from the
  // worker.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  handler_->Close();
}

Feed::Counts Feed::counts() const {
  std::lock_guard lock(mu_);
  Counts c = counts_;
  c.waiting = queue_.size();
  return c;
}

}  // namespace orvane::input
