#pragma once
// When the capture thread grabs, and which grabs it delivers. The grabs keep to a grid of the
// period from the start; a grab late by less than half a period keeps the grid, a later one
// starts it again from its end instead of bunching grabs. Used by the capture thread alone.
//
// A screen that changes at the grid's own rate (a video playing at the capture's rate) with its
// changes close to the grab instants is taken, as the wake-ups of a loaded machine come a few ms
// late or not, now before and now after a change: one picture twice, the next never, over and
// over. A grab that shows the same picture as the grab before, when that one had changed, is
// where that begins, so the grid moves by half a period there: the changes then fall between the
// grabs. Forward, the repeat is left out and the next grab, a quarter period on, shows the
// change: the pictures fall half a period behind the grid's count. Back, the repeat is
// delivered and the next grab comes 0.75 period on: they gain half a period. No step between two
// pictures is longer than 1.25 periods, and no two grabs have two changes of a screen no faster
// than the grid between them, so none of its pictures is lost. The pictures keep their count
// within a period of the grid's: forward while they are less behind, back where the moves are
// the screen's own repeats anyway.
//
// It takes two such repeats within a second to move the grid: a grab woken late on a loaded
// machine takes the next picture early, and the grab after it repeats that picture, wherever the
// grid lies. On a screen slower than the grid such repeats are its own, and moving helps
// nothing: a move after which such a repeat comes within the probation (2 s) makes the next
// wait a second.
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
  enum class Moving { kNo, kForward, kBack };

  const Clock::duration period_;
  const int probation_;     // grabs in which a move shows whether it held
  const int wait_after_failure_;  // grabs before the next move, after one that did not hold
  const int pair_;          // grabs within which two repeats move the grid
  Clock::time_point grid_;  // the grid point of the next grab
  Clock::time_point due_;
  int since_move_;          // grabs since the last move
  int since_repeat_;        // grabs since the last repeat after a change
  int wait_ = 0;            // grabs after the last move before the next may come
  bool judged_ = true;      // the last move has shown whether it held
  bool changed_ = false;    // the last grab showed another picture than the one before it
  int behind_ = 0;          // quarter periods the pictures are behind the grid's count
  Moving moving_ = Moving::kNo;  // the next grab is the last of a move
  Clock::duration next_step_;    // from the next grab's grid point to the one after
  Clock::duration then_step_;    // and on from there
};

}  // namespace voxa::screen_capture
