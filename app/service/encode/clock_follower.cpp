#include "service/encode/clock_follower.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kSamplesPerMs = 44.1;
constexpr int64_t kSecondMs = 1000;
// Longer without sound than a capture's jitter: the audio timeline takes the source as quiet
// (its own rule, at the same mark) and what comes next is a phase of its own.
constexpr int64_t kGapMs = 120;
// Further than a rate within kMaxPpm walks in the seconds the loop takes to answer, and further
// than two seconds of arrivals are late all through: a step (a capture reopened at once loses
// some 40 ms of sound without a gap in its arrivals).
constexpr double kStepMs = 20;
// The loop, about critically damped at 0.14 rad/s: a source 1000 ppm off walks about 5 ms
// before it is held (most of it in the seconds that set the reference), 100 ppm off 0.5 ms,
// 2500 ppm off some 16 ms; a second's reading late by 1 ms moves the rate by 300 ppm for that
// second, 0.3 ms of phase.
constexpr double kProportional = 300;  // ppm per ms of walk
constexpr double kIntegral = 20;       // ppm per ms of walk and second
// A walk of more than a few ms is no rate's (the loop holds those closer): the part of the
// correction that undoes it is bounded, and the rate learnt moves by no more than
// kMaxIntegratedMs of it a second, so a step under kStepMs is made up at no more than about
// 2000 ppm beyond the rate (3.5 cents of pitch), a 12 ms step within some 20 s, and the rate
// comes back to the device's.
constexpr double kMaxProportionalPpm = 1000;
constexpr double kMaxIntegratedMs = 10;
// The reference is the least late of the phase's first seconds.
constexpr int kWarmSeconds = 2;

double Bounded(double ppm) {
  return std::clamp(ppm, -ClockFollower::kMaxPpm, ClockFollower::kMaxPpm);
}

}  // namespace

double ClockFollower::Arrived(size_t samples, uint32_t arrival) {
  const int64_t at = clock_.Unwrap(arrival);
  // A clock that went back (a jump past the 32-bit clock's reach) is a gap as well.
  if (!anchored_ || at - last_ > kGapMs || at < last_) Anchor(at);
  last_ = at;
  produced_ += static_cast<int64_t>(samples);
  const double lateness =
      static_cast<double>(at - origin_) - static_cast<double>(produced_) / kSamplesPerMs;
  second_least_ = second_open_ ? std::min(second_least_, lateness) : lateness;
  second_open_ = true;
  if (at - second_start_ >= kSecondMs) {
    Measure(second_least_, static_cast<double>(at - second_start_) / 1000);
    second_start_ = at;
    second_open_ = false;
  }
  return correction_;
}

void ClockFollower::Restart() { anchored_ = false; }

void ClockFollower::Anchor(int64_t at) {
  anchored_ = true;
  origin_ = at;
  produced_ = 0;
  second_start_ = at;
  second_open_ = false;
  have_previous_ = false;
  warm_seconds_ = 0;
  // The walk is undone by then; what it asked for beyond the rate goes with it.
  correction_ = integral_;
}

void ClockFollower::Measure(double least_late, double seconds) {
  const double reading = have_previous_ ? std::min(previous_least_, least_late) : least_late;
  previous_least_ = least_late;
  have_previous_ = true;
  if (warm_seconds_ < kWarmSeconds) {
    reference_ = warm_seconds_ == 0 ? least_late : std::min(reference_, least_late);
    ++warm_seconds_;
    return;
  }
  const double walk = reading - reference_;
  if (std::fabs(walk) > kStepMs) {
    // Held at where it is now; the last second alone, so the step does not linger in the window.
    last_step_ms_ = least_late - reference_;
    reference_ = least_late;
    ++steps_;
    correction_ = integral_;
    return;
  }
  const double integrated = std::clamp(walk, -kMaxIntegratedMs, kMaxIntegratedMs);
  integral_ = Bounded(integral_ + kIntegral * integrated * seconds);
  const double undo = std::clamp(kProportional * walk, -kMaxProportionalPpm, kMaxProportionalPpm);
  correction_ = Bounded(integral_ + undo);
}
