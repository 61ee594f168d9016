#pragma once
// The bound on asks for key pictures that go to the user: the adapters of a process feed one
// encoder as a rule, and a key picture asked for by one reaches them all. Asks spend from one
// budget across them: `burst` at once, refilled one per `refill`, so servers that drop together
// each get theirs at once while one that keeps dropping costs the others one key picture per
// `refill` at most. An ask within `together` of the last one sent is not sent and costs
// nothing: the key picture that one brings is on its way. An ask held back is not kept; the
// asker asks again while it still waits. Thread-safe.
#include <chrono>

#include "platform/os/thread_annotations.h"

namespace strevo {

class KeyAskBound {
 public:
  using Clock = std::chrono::steady_clock;

  KeyAskBound(Clock::duration refill, int burst, Clock::duration together)
      : refill_(refill), full_(refill * burst), together_(together) {}
  // The process's bound, the adapters': two at once, one a second, asks 200 ms apart shared.
  static KeyAskBound& Process();

  // Whether an ask may go out at `now`; if so it is spent.
  bool TryAsk(Clock::time_point now);

 private:
  const Clock::duration refill_;
  const Clock::duration full_;
  const Clock::duration together_;
  Platform::Mutex mutex_;
  bool used_ GUARDED_BY(mutex_) = false;  // an ask went out: the fields below hold
  Clock::time_point last_ GUARDED_BY(mutex_);
  // The budget, as the time it took to fill: an ask costs `refill_`.
  Clock::duration credit_ GUARDED_BY(mutex_){};
};

}  // namespace strevo
