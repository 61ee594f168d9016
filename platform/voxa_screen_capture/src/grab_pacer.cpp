#include "grab_pacer.h"

#include <algorithm>

namespace voxa::screen_capture {

namespace {
constexpr std::chrono::seconds kProbation{2};
constexpr std::chrono::seconds kWaitAfterFailure{1};
constexpr std::chrono::seconds kPair{1};
// Quarter periods the pictures may fall behind the grid's count: a picture.
constexpr int kMostBehind = 4;

int Grabs(std::chrono::steady_clock::duration span, std::chrono::steady_clock::duration period) {
  return static_cast<int>(std::max<int64_t>(1, span / period));
}
}  // namespace

GrabPacer::GrabPacer(Clock::duration period, Clock::time_point start)
    : period_(period),
      probation_(Grabs(kProbation, period)),
      wait_after_failure_(Grabs(kWaitAfterFailure, period)),
      pair_(Grabs(kPair, period)),
      grid_(start),
      due_(start),
      since_move_(probation_),
      since_repeat_(pair_ + 1),
      next_step_(period),
      then_step_(period) {}

bool GrabPacer::Take(Sight sight) {
  ++since_move_;
  ++since_repeat_;
  if (!judged_ && since_move_ > probation_) {
    judged_ = true;  // the move held
    wait_ = 0;
  }
  const bool repeat_after_change = sight == Sight::kSame && changed_;
  changed_ = sight == Sight::kChanged;
  if (moving_ == Moving::kForward) {
    // The grab a quarter period after the repeat left out. Where it shows the change, the
    // screen's changes lie within that quarter, and the grid moves on to half a period from
    // them; where not, the screen is slower than 1.25 periods a change, a longer step could
    // miss one of its pictures, and the grid has moved by the quarter alone.
    next_step_ = changed_ ? period_ * 5 / 4 : period_;
    behind_ += changed_ ? 2 : 1;
    moving_ = Moving::kNo;
    return true;
  }
  if (moving_ == Moving::kBack) {
    moving_ = Moving::kNo;
    return true;
  }
  if (!repeat_after_change) return true;
  if (!judged_) {
    judged_ = true;  // the screen's own repeat: it is slower than the grid
    wait_ = wait_after_failure_;
  }
  // One repeat alone moves nothing: a grab woken late on a loaded machine takes the next picture
  // early, and the grab after it repeats that picture, wherever the grid lies.
  const bool close_to_another = since_repeat_ <= pair_;
  since_repeat_ = 0;
  if (!close_to_another || since_move_ < wait_) return true;
  since_move_ = 0;
  judged_ = false;
  // Back where the screen has shown itself slower than the grid (its repeat costs nothing), or
  // where the pictures are as far behind as they may be.
  if (behind_ >= kMostBehind || (behind_ >= 2 && wait_ > 0)) {
    behind_ -= 2;
    next_step_ = then_step_ = period_ * 3 / 4;
    moving_ = Moving::kBack;
    return true;
  }
  next_step_ = period_ / 4;
  moving_ = Moving::kForward;
  return false;
}

void GrabPacer::Next(Clock::time_point now) {
  grid_ += next_step_;
  next_step_ = then_step_;
  then_step_ = period_;
  // Far behind (a slow grab, a loaded machine): the grid starts again instead of bunching grabs.
  if (grid_ + period_ / 2 < now) grid_ = now;
  due_ = std::max(grid_, now);
}

void GrabPacer::Restart(Clock::time_point now) {
  grid_ = due_ = now;
  since_move_ = probation_;
  since_repeat_ = pair_ + 1;
  wait_ = 0;
  judged_ = true;
  changed_ = false;
  behind_ = 0;
  moving_ = Moving::kNo;
  next_step_ = then_step_ = period_;
}

}  // namespace voxa::screen_capture
