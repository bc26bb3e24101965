/*
 * Fills the encoder table once on a background thread and hands out copies, with mu_ guarding the
 * lister, table and thread handle.
 */
#include "capture/encoders_view.h"

namespace orvane::capture {

void EncodersView::SetLister(Lister lister) {
  std::lock_guard lock(mu_);
  lister_ = std::move(lister);
}

EncoderMap EncodersView::Get() {
  std::lock_guard lock(mu_);
  if (!started_ && lister_) {
    started_ = true;
    worker_ = std::jthread([this, lister = lister_] {
      EncoderMap table = lister();
      std::lock_guard worker_lock(mu_);
      table_ = std::move(table);
    });
  }
  return table_;
}

void EncodersView::Wait() {
  std::jthread worker;
  {
    std::lock_guard lock(mu_);
    // Moved out so the join happens without mu_, which the worker needs to store its table.
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
}

}  // namespace orvane::capture
