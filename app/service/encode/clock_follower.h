#pragma once
// Keeps one sound source in step with the media clock (PTSHelper, which the pictures are stamped
// by) whatever clock the device keeps: from the arrivals of the source's converted sound it tells
// how far the sound's sample count has walked from the clock, and answers with a rate correction
// for the source's converter (AudioResample::SetRateCorrection) that brings it back and holds it
// there, gradually: a device some ppm fast is squeezed by as many ppm, one slow stretched.
//
// Arrivals are only ever late (the capture thread runs when it can), so the walk is read from the
// least late arrival of each second, over the last two seconds; a proportional and integral step
// once a second turns it into the correction, bounded by kMaxPpm. The phase is taken afresh, not
// slewed, where the source brought nothing for longer than a capture's jitter (a stall, a device
// replugged, the sound server restarted: the audio timeline fills or skips that time) and where
// it walked by more than a rate can make in seconds (a step); the rate learnt stays, and the
// correction goes on from it. Times are media-clock milliseconds, unwrapped across the 32-bit
// clock's wrap. Used on the encode thread alone; not thread-safe.
#include <cstddef>
#include <cstdint>

#include "service/encode/media_clock_line.h"

class ClockFollower {
 public:
  static constexpr double kMaxPpm = 3000;

  // `samples` sample frames (44100 Hz) that the converter gave for sound that ended at `arrival`.
  // Returns the correction to convert with from now on, in ppm.
  double Arrived(size_t samples, uint32_t arrival);

  // A track of its own begins (a new live): the phase is taken at the next arrival.
  void Restart();

  double Correction() const { return correction_; }
  // The part of the correction that answers the device's rate, as learnt so far.
  double Rate() const { return integral_; }
  // How often the phase was taken afresh after a step, and that step in ms (+: the sound came
  // later than its sample count says, as after sound lost).
  uint64_t Steps() const { return steps_; }
  double LastStepMs() const { return last_step_ms_; }

 private:
  void Anchor(int64_t at);
  void Measure(double least_late, double seconds);

  MediaClockLine clock_;
  bool anchored_ = false;
  int64_t origin_ = 0;       // the arrival the sample count is reckoned from
  int64_t last_ = 0;         // the latest arrival
  int64_t produced_ = 0;     // sample frames since origin_
  int64_t second_start_ = 0;
  double second_least_ = 0;  // the least lateness of this second so far
  bool second_open_ = false;
  bool have_previous_ = false;
  double previous_least_ = 0;
  int warm_seconds_ = 0;     // seconds into the phase's reference
  double reference_ = 0;     // the lateness the phase is held at
  double integral_ = 0;      // ppm: the rate learnt
  double correction_ = 0;    // ppm
  uint64_t steps_ = 0;
  double last_step_ms_ = 0;
};
