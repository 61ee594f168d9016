#include "grab_pacer.h"

namespace voxa::screen_capture {

namespace {
// At most one grab in this many is left out, so that the pictures keep nine tenths of their rate
// or more whatever the screen shows.
constexpr int kGrabsPerMove = 10;
}  // namespace

GrabPacer::GrabPacer(Clock::duration period, Clock::time_point start)
    : period_(period), due_(start), since_move_(kGrabsPerMove) {}

bool GrabPacer::Take(Sight sight) {
  ++since_move_;
  const bool repeat_after_change = sight == Sight::kSame && changed_;
  changed_ = sight == Sight::kChanged;
  if (!repeat_after_change || since_move_ < kGrabsPerMove) return true;
  since_move_ = 0;
  move_ = true;
  return false;
}

void GrabPacer::Next(Clock::time_point now) {
  due_ += move_ ? period_ / 2 : period_;
  move_ = false;
  if (due_ < now) due_ = now;  // a slow grab delays the next one instead of bunching them
}

void GrabPacer::Restart(Clock::time_point now) {
  due_ = now;
  since_move_ = kGrabsPerMove;
  changed_ = false;
  move_ = false;
}

}  // namespace voxa::screen_capture
