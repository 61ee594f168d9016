#pragma once
// When the capture thread grabs, and which grabs it delivers. The grabs keep to a grid of the
// period from the start; a grab whose work ends past the next grid point delays the next grab
// instead of bunching grabs. Used by the capture thread alone.
//
// A screen that changes at the grid's own rate (a video playing at the capture's rate) with its
// changes close to the grab instants is taken, as the wake-ups of a loaded machine come a few ms
// late or not, now before and now after a change: one picture twice, the next never, over and
// over. So a grab that shows the same picture as the grab before, when that one had changed, is
// not delivered, and the grid moves on by half a period: the changes then fall between the
// grabs. It loses no picture (the repeat carries nothing, and at most one change comes in the
// half period), no two pictures delivered come closer than a period, and it is done for one grab
// in ten at most, so that the pictures keep their rate whatever the screen shows: a screen that
// changes at a lower rate has most of its repeats delivered, as before.
#include <chrono>

namespace voxa::screen_capture {

class GrabPacer {
 public:
  using Clock = std::chrono::steady_clock;

  // What a grab showed, against the grab before it.
  enum class Sight {
    kFirst,    // nothing to compare with: the first grab of a start or of a display opened again
    kChanged,  // another picture
    kSame,     // the same picture
  };

  GrabPacer(Clock::duration period, Clock::time_point start);

  // When the next grab is to be made.
  Clock::time_point due() const { return due_; }

  // The grab made for due() showed `sight`; true when its picture is to be delivered.
  bool Take(Sight sight);

  // The grab's work ended at `now`: sets the next due.
  void Next(Clock::time_point now);

  // Grabs again from `now` (after trouble).
  void Restart(Clock::time_point now);

 private:
  const Clock::duration period_;
  Clock::time_point due_;
  int since_move_;        // grabs since the grid last moved
  bool changed_ = false;  // the last grab showed another picture than the one before it
  bool move_ = false;     // the next grab comes half a period after this one
};

}  // namespace voxa::screen_capture
