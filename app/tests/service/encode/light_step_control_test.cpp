// The light-step controller against an encoder that a picture comes to every period: a queue of
// two, each picture taking the share's time for step 0's work times its step's share of that
// work. A share that falls is met by lighter steps before a picture is lost, one that returns
// by heavier steps, and one that comes and goes does not make the step flap.
#include "service/encode/light_step_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <vector>

#include "voxa_video_encoder/h264_encoder.h"

namespace {

constexpr int kPeriodMs = 40;
constexpr int kQueueLimit = 2;

struct Outcome {
  int lost = 0;
  int changes = 0;
  int lightest = 0;
  int final_step = 0;
  std::vector<std::pair<int64_t, int>> steps;  // (when, step) at each change
};

std::function<double(int64_t)> Steady(double ms) {
  return [ms](int64_t) { return ms; };
}

// `demand(t)`: the ms a picture taken at t takes at step 0. `pause`: the live's first ms that
// tell nothing of the share.
Outcome Encode(const std::function<double(int64_t)>& demand, int64_t seconds, int64_t pause = 0) {
  const std::vector<double> work(std::begin(voxa::video_encoder::kLightStepWork),
                                 std::end(voxa::video_encoder::kLightStepWork));
  LightStepControl control(work);
  control.Pause(pause);
  Outcome run;
  std::deque<int64_t> queue;
  double free_at = 0;
  bool gave_way = false;
  const auto encode_until = [&](int64_t t) {
    while (!queue.empty() && std::max<double>(free_at, queue.front()) <= t) {
      const bool full = queue.size() >= kQueueLimit || gave_way;
      gave_way = false;
      const double start = std::max<double>(free_at, queue.front());
      queue.pop_front();
      const double busy = demand(static_cast<int64_t>(start)) * work[control.Step()];
      free_at = start + busy;
      const int before = control.Step();
      const int step = control.Picture(static_cast<int64_t>(free_at), busy, full, kPeriodMs);
      if (step != before) {
        ++run.changes;
        run.steps.emplace_back(static_cast<int64_t>(free_at), step);
      }
      run.lightest = std::max(run.lightest, step);
    }
  };
  for (int64_t t = 0; t < seconds * 1000; t += kPeriodMs) {
    encode_until(t);
    if (queue.size() >= kQueueLimit) {
      ++run.lost;
      gave_way = true;
      queue.pop_front();
    }
    queue.push_back(t);
  }
  run.final_step = control.Step();
  return run;
}

TEST(LightStepControlTest, LighterBeforeAPictureIsLostAndBackWhenTheShareReturnsWithoutFlapping) {
  struct Case {
    const char* name;
    std::function<double(int64_t)> demand;
    int64_t seconds;
    int64_t pause;
    int most_lost;
    int final_step;  // -1: any
    int lightest;
    int most_changes;
  } cases[] = {
      {"a quiet machine", Steady(8), 30, 0, 0, 0, 0, 0},
      {"a quiet machine, stalled once",
       [](int64_t t) { return t >= 5000 && t < 5040 ? 150.0 : 8.0; }, 30, 0, 1, 0, 0, 0},
      // Its first pictures slow (a key picture, the outputs' first work), the queue full.
      {"a quiet machine's live beginning", [](int64_t t) { return t < 300 ? 80.0 : 8.0; }, 30, 500,
       4, 0, 0, 0},
      {"a busy machine that gives enough", Steady(30), 30, 0, 0, 0, 0, 0},
      {"the share falls below step 0's need", Steady(45), 30, 0, 0, 2, 2, 2},
      {"a live beginning short of time", Steady(45), 30, 500, 3, 2, 2, 2},
      // All at once to a share only the lightest step meets: a few pictures while it gets there.
      {"the share falls far", Steady(65), 30, 0, 3, 3, 3, 3},
      {"the share falls step by step",
       [](int64_t t) { return 20.0 + 2.0 * static_cast<double>(t / 1000); }, 22, 0, 0, 3, 3, 3},
      {"the share falls, then returns", [](int64_t t) { return t < 10000 ? 45.0 : 10.0; }, 30, 0,
       0, 0, 2, 4},
      // Back to where the full settings take half the period: room enough, with a margin.
      {"the share returns, a part of it", [](int64_t t) { return t < 10000 ? 45.0 : 22.0; }, 40,
       0, 0, 0, 2, 4},
      // Two seconds short, four with room to spare, over and over: after a return undone, the
      // next waits longer than the room lasts.
      {"the share comes and goes", [](int64_t t) { return t % 6000 < 2000 ? 45.0 : 12.0; }, 90, 0,
       0, -1, 2, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = Encode(c.demand, c.seconds, c.pause);
    EXPECT_LE(run.lost, c.most_lost);
    if (c.final_step >= 0) {
      EXPECT_EQ(run.final_step, c.final_step);
    }
    EXPECT_EQ(run.lightest, c.lightest);
    EXPECT_LE(run.changes, c.most_changes) << ::testing::PrintToString(run.steps);
  }
}

// A share that returns after a flap is met again, step by step, once the longer wait has held.
TEST(LightStepControlTest, AfterTheShareSettlesTheStepComesBackAllTheWay) {
  const Outcome run =
      Encode([](int64_t t) { return t < 30000 && t % 6000 < 2000 ? 45.0 : 12.0; }, 120);
  EXPECT_EQ(run.lost, 0);
  EXPECT_EQ(run.final_step, 0) << ::testing::PrintToString(run.steps);
}

}  // namespace
