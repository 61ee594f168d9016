#pragma once
// The interval timer's planning rule, shared by the timer and its tests. Times are nanoseconds
// of the steady clock (or of any clock a test steps by hand).
#include <cstdint>
#include <limits>

namespace Vorlan {

// A time plus a span, held at the ends of the range: a huge delay means "never", not a wrap
// into the past that would run the task at once.
inline int64_t AddSaturating(int64_t time, int64_t span) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (span > 0 && time > kMax - span) return kMax;
  if (span < 0 && time < kMin - span) return kMin;
  return time + span;
}

// The next due time of a periodic task. A fixed-delay task is planned when its run ends (`now`);
// a fixed-rate task when its run, due at `due`, starts at `now`: from the due time while that
// still lies ahead, otherwise, which is the usual case, from the start of the run.
inline int64_t NextRelativeDue(int64_t due, int64_t now, int64_t interval, bool fixedRate) {
  if (fixedRate && due >= now) return AddSaturating(due, interval);
  return AddSaturating(now, interval);
}

}  // namespace Vorlan
