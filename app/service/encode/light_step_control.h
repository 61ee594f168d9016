#pragma once
// Chooses the video encoder's light step (voxa_video_encoder's SetLightStep) from the time each
// picture takes it against the stream's picture period, so that on a machine that gives the
// encoder too little processor time it does less analysis rather than lose pictures:
// - a step lighter when its pictures queue up (the queue filled, or one gave way) while each
//   takes it a good part of the period, or when its time per picture nears the period; then a
//   moment for the lighter step to show in the times before the next;
// - a step back once the heavier step's time (by its share of the work) would have stayed well
//   inside the period for a while; each return that is undone soon after makes the next wait
//   twice as long, so a share that comes and goes does not make the step flap.
// Times are milliseconds of a steady clock. Used on the encode thread alone; not thread-safe.
#include <cstdint>
#include <vector>

class LightStepControl {
 public:
  // work: the share of step 0's work that each step takes, from step 0 (1) to the lightest.
  explicit LightStepControl(std::vector<double> work);

  // A picture encoded at `now` took `busy_ms` from its taking to its units handed on, at the
  // step in force; `queue_full`: the queue was full when it was taken, or a picture gave way
  // since the one before. Returns the step for the pictures from the next on.
  int Picture(int64_t now, double busy_ms, bool queue_full, int period_ms);

  int Step() const { return step_; }

  // Pictures encoded before `until` tell nothing of the share: a live's first, a new encoder's
  // (its key picture and its setting up). Counting starts afresh after them; the step stays.
  void Pause(int64_t until);

 private:
  void Change(int64_t now, int step);

  const std::vector<double> work_;
  int step_ = 0;
  int64_t paused_until_ = 0;
  double busy_ms_ = 0;           // smoothed time per picture at the step in force
  int64_t changed_at_ = 0;       // the last change
  bool changed_ = false;
  int64_t calm_since_ = 0;       // since when the heavier step would have kept up
  bool calm_ = false;
  int64_t hold_ms_;              // how long that must last before a step back
  int64_t returned_at_ = 0;      // the last step back, while it may still be undone
  bool returned_ = false;
};
