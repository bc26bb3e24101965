// input/feed.h: the bounded queue in front of one session's Handler.
//
// The data channels hand their messages over on the WebRTC stack's threads, which must never
// wait for the desktop; injecting takes as long as the desktop takes (typing 200 characters is
// hundreds of key strokes). The Feed decodes each message on arrival and queues the event; one
// thread of its own applies the queued events through the Handler, in order. A viewer that sends
// faster than the desktop takes its input loses input, never memory, and what it sent before
// stops being injected soon after it stops sending:
//  - at most kQueuedEvents events wait, of them at most kQueuedTexts texts (a text beyond that
//    is dropped: 8 texts are at most 1,600 characters still to type);
//  - a pointer move folds into a move waiting at the back of the queue: an absolute move
//    replaces it, relative moves add up;
//  - when the queue is full, room is made by dropping the oldest waiting pointer move, else the
//    oldest wheel turn, else the oldest text, else the oldest press; a release (key or button up)
//    is never dropped to make room, so nothing the queue lets through stays pressed; only a queue
//    made entirely of releases drops the newcomer;
//  - ReleaseAll drops every waiting event before releasing what is held: what the viewer sent
//    before it lost focus must not press keys again after the release.
//
// Threads: Push, ReleaseAll, SetAllowed and Close from any thread (the channels' strands, the
// control channel, the session's end); the Feed's thread is joined by Close or on destruction.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "input/event.h"
#include "input/handler.h"

namespace orvane::input {

inline constexpr size_t kQueuedEvents = 64;
inline constexpr size_t kQueuedTexts = 8;

class Feed {
 public:
  struct Counts {
    uint64_t queued = 0;   // events taken into the queue (folded ones included)
    uint64_t folded = 0;   // pointer moves folded into a waiting one
    uint64_t dropped = 0;  // events dropped for want of room (undecodable ones not counted)
    uint64_t applied = 0;  // events handed to the Handler
    size_t waiting = 0;    // events in the queue now
  };

  explicit Feed(std::shared_ptr<Handler> handler);
  ~Feed();
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  // Decodes one data-channel message and queues its event; a message that does not decode is
  // dropped. Never waits for the desktop.
  void Push(std::string_view message);
  // Drops what waits, then releases what the viewer holds (Handler::ReleaseAll).
  void ReleaseAll();
  // The session's keyboard-and-mouse permission; false drops what waits as well.
  void SetAllowed(bool allowed);
  // Drops what waits, joins the thread and closes the Handler (everything held is released).
  void Close();

  Counts counts() const;

 private:
  void queueLocked(Event e);
  void run(std::stop_token stop);

  const std::shared_ptr<Handler> handler_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Event> queue_;
  size_t texts_ = 0;
  bool closed_ = false;
  Counts counts_;
  std::jthread thread_;  // last: starts after, and stops before, everything it uses
};

}  // namespace orvane::input
