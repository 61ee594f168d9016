#pragma once
// The server lists of one output service and the starts that depend on them. Lists are checked
// one at a time, in the order they came, each once, on a thread the service runs `Drain` on; a
// start that comes while a list waits or is checked waits for the checks without holding its
// caller, and then runs on the servers of the last list. A start that runs at once holds the
// lists that come meanwhile back until it ends. Callable from any thread.
#include <cstddef>
#include <deque>
#include <functional>
#include <utility>

#include "bus/records.h"
#include "foundation/thread/thread_annotations.h"

class ServerListQueue {
 public:
  // A start that runs now (BeginStart answered false), ended when this goes, also by an
  // exception: `drain` then runs when lists came meanwhile.
  class StartingNow {
   public:
    StartingNow(ServerListQueue& queue, std::function<void()> drain) : queue_(queue), drain_(std::move(drain)) {}
    ~StartingNow() {
      if (queue_.EndStart()) drain_();
    }
    StartingNow(const StartingNow&) = delete;
    StartingNow& operator=(const StartingNow&) = delete;

   private:
    ServerListQueue& queue_;
    std::function<void()> drain_;
  };

  // Lists waiting beyond this are a front end's flood: the oldest waiting one is dropped.
  static constexpr size_t kMaxWaiting = 8;

  // Adds a list; true when the caller must run Drain on a thread of its own.
  bool Add(const StreamStartParam& list) EXCLUDES(mutex_);
  // A start: true when it must wait for the checks (Drain then offers it to its `start`);
  // false when it runs now, until EndStart.
  bool BeginStart() EXCLUDES(mutex_);
  // The start that ran now has ended: true when lists came meanwhile and the caller must run
  // Drain on a thread of its own.
  bool EndStart() EXCLUDES(mutex_);
  // A stop: a waiting start is dropped.
  void CancelStart() EXCLUDES(mutex_);
  // From Drain's `start`, under the lock that orders the service's starts and stops: true when a
  // start waits and no list is left before it; the start is then taken.
  bool TakeStart() EXCLUDES(mutex_);
  // Runs `check` on each waiting list in order and, when none is left, `start` for a waiting
  // start, until nothing waits.
  void Drain(const std::function<void(const StreamStartParam&)>& check, const std::function<void()>& start)
      EXCLUDES(mutex_);

 private:
  Vorlan::Mutex mutex_;
  std::deque<StreamStartParam> lists_ GUARDED_BY(mutex_);
  bool draining_ GUARDED_BY(mutex_) = false;     // a thread runs Drain
  bool starting_ GUARDED_BY(mutex_) = false;     // a start runs now, outside Drain
  bool startWaits_ GUARDED_BY(mutex_) = false;   // a start waits for the checks
};
