// The clock follower against synthetic sources: a device whose clock runs some ppm off the media
// clock delivers 10 ms fragments that arrive late by a jitter of their own, and is converted at
// the correction the follower answers, exactly as the converter applies it. What counts is the
// walk: how far the sound's sample count has gone from the media clock since the start, which is
// how far the sound would stand from the pictures.
#include "service/encode/clock_follower.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>

namespace {

constexpr double kFragmentMs = 10;

// How late (ms) fragment n, whose sound ended at `ms` of the media clock, arrives.
using Lateness = std::function<double(int64_t n, double ms)>;

Lateness Steady() {
  return [](int64_t, double) { return 2.0; };
}

// A loaded machine: most arrivals a few ms late, one in a hundred 30-80 ms, and every 20 s a
// stretch of 1.5 s in which every arrival is 25 ms late.
Lateness Loaded(unsigned seed) {
  auto random = std::make_shared<std::mt19937>(seed);
  return [random](int64_t, double ms) {
    std::uniform_real_distribution<double> unit(0, 1);
    double late = 2 + std::exponential_distribution<double>(1 / 8.0)(*random);
    if (unit(*random) < 0.01) late += 30 + 50 * unit(*random);
    if (std::fmod(ms, 20000) < 1500) late = std::max(late, 25.0);
    return late;
  };
}

class Source {
 public:
  explicit Source(double ppm, uint32_t clock_at_start = 5000)
      : ppm_(ppm), start_(clock_at_start), now_(clock_at_start) {}

  // `seconds` of sound, fragment by fragment, each given to the follower when it arrives.
  void Play(double seconds, const Lateness& late = Steady()) {
    const int64_t fragments = std::llround(seconds * 1000 / kFragmentMs);
    for (int64_t i = 0; i < fragments; ++i) {
      now_ += kFragmentMs;
      size_t samples = Converted();
      if (missing_ > 0) {
        // Sound that vanished: the fragment still arrives, without it.
        const size_t gone = std::min(samples, missing_);
        missing_ -= gone;
        samples -= gone;
        uncounted_ += static_cast<int64_t>(gone);
      }
      Deliver(now_ + late(count_++, now_), samples);
    }
  }

  // Nothing arrives for `seconds`; then either everything captured meanwhile arrives at once
  // (a stall) or none of it ever does (the sound server was away).
  void Stall(double seconds, bool sound_lost) {
    size_t backlog = 0;
    for (int64_t i = std::llround(seconds * 1000 / kFragmentMs); i > 0; --i) {
      now_ += kFragmentMs;
      backlog += Converted();
    }
    if (sound_lost) {
      uncounted_ += static_cast<int64_t>(backlog);
    } else {
      Deliver(now_ + 2, backlog);
    }
  }

  // `ms` of sound vanish over the next fragments, which arrive all the same (ms > 0), or that
  // much sound from nowhere comes with the next one (ms < 0).
  void Skip(double ms) {
    const auto samples = static_cast<size_t>(std::fabs(ms) * 44.1);
    if (ms > 0) {
      missing_ += samples;
      return;
    }
    uncounted_ -= static_cast<int64_t>(samples);
    now_ += kFragmentMs;
    Deliver(now_ + 2, Converted() + samples);
  }

  // How far the sound's sample count has gone ahead of the media clock since the start, in ms.
  // Sound lost or added counts as it should have been: it is the timeline's to fill or drop.
  double Walk() const {
    return static_cast<double>(given_ + uncounted_) / 44.1 - (now_ - start_);
  }
  // The same for the sound the follower was given alone: where a step under its mark leaves it
  // (the timeline keeps such a step as it is).
  double WalkGiven() const { return static_cast<double>(given_) / 44.1 - (now_ - start_); }
  // The largest correction either way since the last call.
  double WorstCorrection() {
    const double worst = worst_correction_;
    worst_correction_ = 0;
    return worst;
  }
  // The largest walk either way since the last call, from the third second on.
  double WorstWalk() {
    const double worst = worst_;
    worst_ = 0;
    return worst;
  }

  ClockFollower follower;
  double correction = 0;  // ppm, as the follower answered last

 private:
  // The device's fragment, converted at the correction in force, as the converter does it.
  size_t Converted() {
    exact_ += 441 * (1 + ppm_ / 1e6) * (1 + correction / 1e6);
    const auto whole = static_cast<size_t>(exact_);
    exact_ -= static_cast<double>(whole);
    return whole;
  }

  void Deliver(double arrival_ms, size_t samples) {
    given_ += static_cast<int64_t>(samples);
    // The capture's queue keeps their order: none arrives before the one ahead of it.
    last_arrival_ = std::max(last_arrival_, arrival_ms);
    const auto arrival = static_cast<uint32_t>(static_cast<int64_t>(std::floor(last_arrival_)));
    correction = follower.Arrived(samples, arrival);
    worst_correction_ = std::max(worst_correction_, std::fabs(correction));
    if (now_ - start_ >= 3000) worst_ = std::max(worst_, std::fabs(Walk()));
  }

  const double ppm_;
  const double start_;
  double now_;
  double last_arrival_ = 0;
  double exact_ = 0;
  int64_t count_ = 0;
  int64_t given_ = 0;
  int64_t uncounted_ = 0;
  size_t missing_ = 0;
  double worst_ = 0;
  double worst_correction_ = 0;
};

TEST(ClockFollowerTest, ADeviceFastOrSlowIsHeldToTheClock) {
  struct Case {
    const char* name;
    double ppm;
    Lateness late;
    double walk_ms;  // the most it may walk after the first seconds
  } cases[] = {
      {"in step", 0, Steady(), 0.5},
      {"100 ppm fast", 100, Steady(), 0.6},
      {"100 ppm slow", -100, Steady(), 0.6},
      {"1000 ppm fast", 1000, Steady(), 5},
      {"1000 ppm slow", -1000, Steady(), 5},
      {"2500 ppm fast", 2500, Steady(), 18},
      {"1000 ppm fast, loaded", 1000, Loaded(1), 6},
      {"1000 ppm slow, loaded", -1000, Loaded(2), 6},
      {"100 ppm fast, loaded", 100, Loaded(3), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Source source(c.ppm);
    source.Play(120, c.late);
    EXPECT_LE(source.WorstWalk(), c.walk_ms);
    source.Play(480, c.late);
    EXPECT_LE(source.WorstWalk(), c.walk_ms);
    // Learnt: the device's rate undone, give or take what the jitter moves.
    EXPECT_NEAR(source.correction, -c.ppm / (1 + c.ppm / 1e6), 40);
    EXPECT_EQ(source.follower.Steps(), 0u);
  }
}

TEST(ClockFollowerTest, TheCorrectionIsBounded) {
  Source source(8000);
  source.Play(60);
  EXPECT_EQ(source.correction, -ClockFollower::kMaxPpm);
}

TEST(ClockFollowerTest, AfterAStallAGapOrAStepThePhaseIsTakenAfreshNotSlewed) {
  struct Case {
    const char* name;
    std::function<void(Source&)> happen;
    uint64_t steps;
    double step_ms;
  } cases[] = {
      {"a stall whose backlog comes at once", [](Source& s) { s.Stall(2, false); }, 0, 0},
      {"the sound server away 5 s", [](Source& s) { s.Stall(5, true); }, 0, 0},
      {"a gap of 130 ms", [](Source& s) { s.Stall(0.13, true); }, 0, 0},
      {"200 ms of sound vanish", [](Source& s) { s.Skip(200); }, 1, 200},
      {"200 ms of sound from nowhere", [](Source& s) { s.Skip(-200); }, 1, -200},
      {"a capture reopened at once: 40 ms lost", [](Source& s) { s.Skip(40); }, 1, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Source source(-1000);
    source.Play(120);
    source.WorstWalk();
    c.happen(source);
    const double learnt = source.correction;
    source.Play(60);
    // Nothing of the stall or step is made up afterwards: the sound stays where it was, at the
    // rate learnt.
    EXPECT_LE(source.WorstWalk(), 3);
    EXPECT_NEAR(source.correction, 1000, 40);
    EXPECT_NEAR(learnt, 1000, 200);
    EXPECT_EQ(source.follower.Steps(), c.steps);
    if (c.steps) {
      EXPECT_NEAR(source.follower.LastStepMs(), c.step_ms, 12);
    }
  }
}

// A step too small to be told from a walk is made up, gently: at no more than 2000 ppm beyond
// the device's rate, which the follower comes back to.
TEST(ClockFollowerTest, ASmallStepIsMadeUpGently) {
  for (double ms : {12.0, -12.0}) {
    SCOPED_TRACE(ms);
    Source source(-1000);
    source.Play(120);
    const double before = source.WalkGiven();
    source.WorstCorrection();
    source.Skip(ms);
    source.Play(10);
    source.Skip(0);
    source.Play(50);
    EXPECT_NEAR(source.WalkGiven(), before, 1);
    EXPECT_LE(source.WorstCorrection(), 1000 + 2000);
    EXPECT_NEAR(source.correction, 1000, 40);
    EXPECT_EQ(source.follower.Steps(), 0u);
  }
}

TEST(ClockFollowerTest, ARateThatJumpsIsFollowedGradually) {
  struct Case {
    const char* name;
    double before, after;
    bool gap;  // the device came back after a gap (replugged) or changed in flight
  } cases[] = {
      {"100 ppm fast to 1000 slow in flight", 100, -1000, false},
      {"1000 slow to 1000 fast, replugged", -1000, 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Source first(c.before);
    first.Play(100);
    Source second(c.after);
    // The same follower goes on with the other device.
    second.follower = first.follower;
    second.correction = first.correction;
    EXPECT_LE(first.WorstWalk(), 5);
    second.Play(100);
    EXPECT_LE(second.WorstWalk(), c.gap ? 12 : 8);
    EXPECT_NEAR(second.correction, -c.after, 40);
  }
}

TEST(ClockFollowerTest, TheClocksWrapIsNoStep) {
  Source source(1000, 0xFFFFFFFFu - 30000);
  source.Play(90);
  EXPECT_LE(source.WorstWalk(), 5);
  EXPECT_EQ(source.follower.Steps(), 0u);
  EXPECT_NEAR(source.correction, -1000, 40);
}

TEST(ClockFollowerTest, ANewTrackStartsAtTheRateLearnt) {
  Source source(1000);
  source.Play(120);
  source.follower.Restart();
  EXPECT_NEAR(source.follower.Correction(), -1000, 40);
  Source next(1000, 900000);
  next.follower = source.follower;
  next.correction = source.correction;
  next.Play(30);
  // No walk to learn the rate again: well under the 3 ms of a first start.
  EXPECT_LE(next.WorstWalk(), 0.6);
}

}  // namespace
