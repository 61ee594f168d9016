#pragma once
// The calendar timer's wait rule, shared by the timer and its tests.
#include <cstdint>

namespace Vorlan {

constexpr int64_t kTicksPerSecond = 10000000;  // 100-nanosecond ticks

// How long to sleep with `remaining` ticks to go, and whether the task is due once that sleep
// runs out: the last second is waited in one piece, anything longer in tenths.
struct AbsoluteWaitStep {
  int64_t sleepTicks;
  bool dueAfterSleep;
};

inline AbsoluteWaitStep NextAbsoluteWait(int64_t remaining) {
  if (remaining < kTicksPerSecond) return {remaining, true};
  return {remaining / 10, false};
}

}  // namespace Vorlan
