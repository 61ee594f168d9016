#include "key_ask_bound.h"

namespace strevo {

KeyAskBound& KeyAskBound::Process() {
  static KeyAskBound bound(std::chrono::seconds(2));
  return bound;
}

bool KeyAskBound::TryAsk(Clock::time_point now) {
  Vorlan::MutexLock lock(mutex_);
  if (asked_ && now - last_ < interval_) return false;
  asked_ = true;
  last_ = now;
  return true;
}

}  // namespace strevo
