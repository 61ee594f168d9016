#include "service/encode/light_step_control.h"

#include <algorithm>
#include <utility>

namespace {

// The weight of the latest picture in the smoothed time: about the last ten pictures count.
constexpr double kSmoothing = 0.2;
// The most of the period one picture's time counts for.
constexpr double kLongestCounted = 1.5;
// Lighter when the time per picture passes this share of the period: what is left covers the
// capture and the outputs, and a slower picture now and then.
constexpr double kNearPeriod = 0.8;
// A full queue says the encoder is short only when its pictures take this share of the period:
// on an idle machine a one-off stall (a new encoder being made) fills it too.
constexpr double kQueueMatters = 0.5;
// After a change, the next lighter step waits this long: the pictures queued meanwhile were
// waiting for the heavier one.
constexpr int64_t kSettleMs = 400;
// Back when the heavier step would take at most this share of the period (between it and
// kNearPeriod the step stays as it is) ...
constexpr double kRoomy = 0.6;
// ... for this long at first; a return undone within kUndoneMs doubles it, up to kLongestHoldMs.
constexpr int64_t kHoldMs = 3000;
constexpr int64_t kUndoneMs = 10000;
constexpr int64_t kLongestHoldMs = 48000;

}  // namespace

LightStepControl::LightStepControl(std::vector<double> work)
    : work_(std::move(work)), hold_ms_(kHoldMs) {}

void LightStepControl::Pause(int64_t until) {
  paused_until_ = until;
  busy_ms_ = 0;
  calm_ = false;
}

int LightStepControl::Picture(int64_t now, double busy_ms, bool queue_full, int period_ms) {
  if (period_ms <= 0 || work_.size() < 2 || now < paused_until_) return step_;
  // A picture that took far longer than the period (a stall of the whole machine, a new
  // encoder) counts as one that took somewhat longer: alone it does not make the encoder short.
  busy_ms = std::min(busy_ms, kLongestCounted * period_ms);
  // From 0 at the start: a few pictures, not the first alone, make the encoder short.
  busy_ms_ += kSmoothing * (busy_ms - busy_ms_);
  if (returned_ && now - returned_at_ >= kUndoneMs) {
    // The last return held: the next may come as soon as the first did.
    returned_ = false;
    hold_ms_ = kHoldMs;
  }
  const int lightest = static_cast<int>(work_.size()) - 1;
  const bool settled = !changed_ || now - changed_at_ >= kSettleMs;
  const bool short_of_time = busy_ms_ > kNearPeriod * period_ms ||
                             (queue_full && busy_ms_ > kQueueMatters * period_ms);
  if (short_of_time && step_ < lightest && settled) {
    if (returned_) hold_ms_ = std::min(hold_ms_ * 2, kLongestHoldMs);
    returned_ = false;
    Change(now, step_ + 1);
    return step_;
  }
  const bool roomy = step_ > 0 && !queue_full &&
                     busy_ms_ * work_[step_ - 1] / work_[step_] <= kRoomy * period_ms;
  if (!roomy) {
    calm_ = false;
  } else if (!calm_) {
    calm_ = true;
    calm_since_ = now;
  } else if (now - calm_since_ >= hold_ms_ && settled) {
    Change(now, step_ - 1);
    returned_ = true;
    returned_at_ = now;
  }
  return step_;
}

void LightStepControl::Change(int64_t now, int step) {
  // The time per picture the new step is expected to take, until its own pictures tell.
  busy_ms_ *= work_[step] / work_[step_];
  step_ = step;
  changed_ = true;
  changed_at_ = now;
  calm_ = false;
}
