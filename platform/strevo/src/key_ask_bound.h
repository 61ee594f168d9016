#pragma once
// The bound on asks for key pictures that go to the user: the adapters of a process feed one
// encoder as a rule, and a key picture asked for by one reaches them all, so across them at most
// one ask goes out per interval. An ask held back is not kept; the asker asks again while it
// still waits. Thread-safe.
#include <chrono>

#include "foundation/thread/thread_annotations.h"

namespace strevo {

class KeyAskBound {
 public:
  using Clock = std::chrono::steady_clock;

  explicit KeyAskBound(Clock::duration interval) : interval_(interval) {}
  // The process's bound, the adapters': one ask per 2 s.
  static KeyAskBound& Process();

  // Whether an ask may go out at `now`; if so it is counted.
  bool TryAsk(Clock::time_point now);

 private:
  const Clock::duration interval_;
  Vorlan::Mutex mutex_;
  bool asked_ GUARDED_BY(mutex_) = false;
  Clock::time_point last_ GUARDED_BY(mutex_);
};

}  // namespace strevo
