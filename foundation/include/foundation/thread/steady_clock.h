#pragma once
// The steady clock the timers, the run sequence and cost records measure with.
#include <chrono>
#include <cstdint>

namespace Vorlan {

// Nanoseconds on the steady clock; only differences mean anything.
inline int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace Vorlan
