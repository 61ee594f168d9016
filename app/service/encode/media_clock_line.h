#pragma once
// Media-clock milliseconds (PTSHelper's 32-bit count) laid on a 64-bit line, so that arithmetic
// across the clock's wrap stays right: each reading is placed the shorter way round from the one
// before it, so a jump of more than 24.8 days reads as a step back. Not thread-safe.
#include <cstdint>

class MediaClockLine {
 public:
  int64_t Unwrap(uint32_t t) {
    if (!started_) {
      line_ = t;
      started_ = true;
    } else {
      line_ += static_cast<int32_t>(t - static_cast<uint32_t>(line_));
    }
    return line_;
  }

 private:
  bool started_ = false;
  int64_t line_ = 0;
};
