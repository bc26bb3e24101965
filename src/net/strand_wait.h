// net/strand_wait.h: blocking calls into a socket's strand, for the threads that own a
// connection's task (never an I/O thread). Pulls in Asio.
#pragma once

#include <future>
#include <memory>

#include "base/asio.h"

namespace orvane::net {

// Starts one asynchronous operation on ex (the connection's strand) and blocks the calling
// thread until it completes.
template <class Executor, class Start>
error_code Await(const Executor& ex, Start&& start) {
  auto done = std::make_shared<std::promise<error_code>>();
  auto f = done->get_future();
  asio::dispatch(
      ex, [&start, done] { start([done](error_code ec, auto&&...) { done->set_value(ec); }); });
  return f.get();
}

// Runs fn on ex and waits for it.
template <class Executor, class Fn>
void RunOn(const Executor& ex, Fn&& fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  asio::dispatch(ex, [&fn, done] {
    fn();
    done->set_value();
  });
  f.get();
}

}  // namespace orvane::net
