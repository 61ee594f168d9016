#include "key_ask_bound.h"

#include <algorithm>

namespace strevo {

KeyAskBound& KeyAskBound::Process() {
  static KeyAskBound bound(std::chrono::seconds(1), 2, std::chrono::milliseconds(200));
  return bound;
}

bool KeyAskBound::TryAsk(Clock::time_point now) {
  Platform::MutexLock lock(mutex_);
  // The budget stands as it was at the last ask sent, refilled since.
  Clock::duration credit = full_;
  if (used_) {
    if (now - last_ < together_) return false;
    credit = std::min(full_, credit_ + (now - last_));
    if (credit < refill_) return false;
  }
  used_ = true;
  credit_ = credit - refill_;
  last_ = now;
  return true;
}

}  // namespace strevo
