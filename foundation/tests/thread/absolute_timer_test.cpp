/*
 * Covers a timer that runs named tasks at calendar times given as local time fields. One test
 * checks the sleep rule as plain arithmetic; the others run the real worker thread and wait for
 * its callbacks. Where time has to jump or stand still, the timer gets a clock supplied by the
 * test in place of the system clock. To show that a task is gone, the tests move the clock past
 * its due time, add a probe task that wakes the worker, and check that just the probe ran.
 */
#include "foundation/thread/absolute_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "absolute_timer_impl.h"
#include "thread_test_util.h"

namespace Vorlan {
namespace {

using namespace std::chrono_literals;
using testing_util::Gate;
using testing_util::Runs;

struct tm LocalTime(std::time_t seconds) {
  struct tm local = {};
  localtime_r(&seconds, &local);
  return local;
}

// The division drops the fraction, so the result lies up to a second behind the clock.
std::time_t NowSeconds() { return static_cast<std::time_t>(AbsoluteTimer::SystemTicks() / kTicksPerSecond); }

// A clock the test can move: the system clock plus an offset in seconds.
class MovableClock {
 public:
  // The returned function keeps a pointer to this object, so the clock must outlive the timer that
  // uses it. The tests declare the clock before the timer for that reason.
  AbsoluteTimer::Clock Get() {
    return [this] { return AbsoluteTimer::SystemTicks() + offset_.load() * kTicksPerSecond; };
  }
  std::time_t Seconds() const { return NowSeconds() + offset_.load(); }
  void Move(int64_t seconds) { offset_ += seconds; }

 private:
  // Atomic because the test moves the clock while the timer's worker reads it.
  std::atomic<int64_t> offset_{0};
};

// Sets TZ for one test and puts the previous zone back.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied because the setenv below may invalidate the text getenv pointed to.
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    // localtime_r is not required to look at TZ again by itself, so the new zone is applied
    // explicitly, both here and when it is put back.
    tzset();
  }
  ~TimeZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(AbsoluteTimer, WaitRuleApproachesInTenthsAndWaitsTheLastSecondWhole) {
  // Each sleep is a tenth of what is left: 600 s gives 60, then 540 gives 54, 486 gives 48.6 and
  // 437.4 gives 43.74.
  int64_t remaining = 600 * kTicksPerSecond;
  const double expectedSeconds[] = {60, 54, 48.6, 43.74};
  for (double expected : expectedSeconds) {
    const AbsoluteWaitStep step = NextAbsoluteWait(remaining);
    EXPECT_FALSE(step.dueAfterSleep);
    EXPECT_NEAR(static_cast<double>(step.sleepTicks) / kTicksPerSecond, expected, 1e-6);
    remaining -= step.sleepTicks;
  }
  int steps = 4;
  // After n steps 600 * 0.9^n seconds remain, which falls below one second at step 61, so the
  // limit of 70 leaves a small margin.
  while (!NextAbsoluteWait(remaining).dueAfterSleep) {
    remaining -= NextAbsoluteWait(remaining).sleepTicks;
    ++steps;
  }
  EXPECT_LT(steps, 70);
  // Pins the boundary: one tick less than a second is slept in one go, while exactly a second
  // still counts as an approach step.
  const AbsoluteWaitStep last = NextAbsoluteWait(kTicksPerSecond - 1);
  EXPECT_TRUE(last.dueAfterSleep);
  EXPECT_EQ(last.sleepTicks, kTicksPerSecond - 1);
  EXPECT_FALSE(NextAbsoluteWait(kTicksPerSecond).dueAfterSleep);
}

TEST(AbsoluteTimer, RunsAtTheLocalTimeNeverEarly) {
  Runs runs;
  std::atomic<int64_t> ranAt{0};
  AbsoluteTimer timer;
  timer.SetName("TimerSystem-absolute");
  // Two is added to a truncated second, so the real wait is between one and two seconds.
  const std::time_t due = NowSeconds() + 2;
  ASSERT_TRUE(timer.Schedule("at", [&] {
    ranAt = AbsoluteTimer::SystemTicks();
    runs.Add();
  }, LocalTime(due)));
  ASSERT_TRUE(runs.WaitFor(1));
  EXPECT_GE(ranAt.load(), due * kTicksPerSecond - 20000) << "at most about 1 ms early";
  EXPECT_EQ(runs.Thread(0), "TimerSystem-absolute-Timer");
}

TEST(AbsoluteTimer, CalendarTimeIsReadAsLocalTime) {
  TimeZone zone("XXX-05");  // five hours east of UTC
  Runs runs, later;
  AbsoluteTimer timer;
  // The UTC fields of a minute from now name a local time five hours ago: due at once.
  const std::time_t soon = NowSeconds() + 60;
  struct tm utc = {};
  gmtime_r(&soon, &utc);
  utc.tm_isdst = 0;
  ASSERT_TRUE(timer.Schedule("utc-fields", [&] { runs.Add(); }, utc));
  EXPECT_TRUE(runs.WaitFor(1, 5s));
  // The local fields of a minute from now are a minute away.
  ASSERT_TRUE(timer.Schedule("local-fields", [&] { later.Add(); }, LocalTime(soon)));
  EXPECT_FALSE(later.WaitFor(1, 300ms));
}

TEST(AbsoluteTimer, PastTimesRunAtOnceInTheOrderScheduled) {
  Gate hold;
  Runs blocker;
  std::vector<int> order;
  Runs runs;
  AbsoluteTimer timer;
  const struct tm past = LocalTime(NowSeconds() - 3600);
  // Holds the worker inside a callback until all five tasks are queued. Without it the first might
  // run before the last was added, and the order among equal due times would go untested.
  ASSERT_TRUE(timer.Schedule("blocker", [&] { blocker.Add(); hold.Wait(); }, past));
  ASSERT_TRUE(blocker.WaitFor(1));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(timer.Schedule("same", [&, i] { order.push_back(i); runs.Add(); }, past));
  }
  hold.Open();
  ASSERT_TRUE(runs.WaitFor(5));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AbsoluteTimer, AClockSetForwardIsNoticedAtTheNextWakeUp) {
  MovableClock clock;
  Runs runs;
  AbsoluteTimer timer(std::chrono::minutes(1), clock.Get());
  ASSERT_TRUE(timer.Schedule("jump", [&] { runs.Add(); }, LocalTime(clock.Seconds() + 10)));
  EXPECT_FALSE(runs.WaitFor(1, 200ms));
  clock.Move(20);  // the worker sleeps a tenth of the 10 s left, then reads the clock again
  EXPECT_TRUE(runs.WaitFor(1, 5s));
}

TEST(AbsoluteTimer, RefusedTimesAddNothing) {
  struct tm before1970 = {};
  // tm_year counts from 1900, so 60 means 1960.
  before1970.tm_year = 60;
  before1970.tm_mday = 1;
  struct tm after3000 = {};
  after3000.tm_year = 3001 - 1900;
  after3000.tm_mday = 1;
  MovableClock clock;
  Runs runs, probe;
  AbsoluteTimer timer(std::chrono::minutes(1), clock.Get());
  EXPECT_FALSE(timer.Schedule("bad", [&] { runs.Add(); }, before1970));
  EXPECT_FALSE(timer.Schedule("bad", [&] { runs.Add(); }, after3000));
  ASSERT_TRUE(timer.Schedule("kept", [&] { runs.Add(); }, LocalTime(clock.Seconds() + 100)));
  // A refused Reschedule still removes the old task of that name; it does not fall back to the
  // earlier plan.
  EXPECT_FALSE(timer.Reschedule("kept", [&] { runs.Add(); }, before1970));
  clock.Move(200);
  // A new task wakes the worker, which would now find the old one due had it been kept.
  ASSERT_TRUE(timer.Schedule("probe", [&] { probe.Add(); }, LocalTime(clock.Seconds())));
  ASSERT_TRUE(probe.WaitFor(1));
  // Gives the worker time to run a wrongly kept task before the count is read.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs.Count(), 0u);
}

TEST(AbsoluteTimer, OutOfRangeFieldsAreNormalised) {
  // With UTC as the local zone, the timegm result below is also the local due time.
  TimeZone zone("UTC0");
  struct tm feb1 = {};
  feb1.tm_year = 2030 - 1900;
  feb1.tm_mon = 1;
  feb1.tm_mday = 1;
  struct tm jan32 = feb1;
  jan32.tm_mon = 0;
  jan32.tm_mday = 32;
  // A copy, because timegm may rewrite the fields it is given.
  struct tm probe = feb1;
  const int64_t feb1Ticks = static_cast<int64_t>(timegm(&probe)) * kTicksPerSecond;
  struct Case {
    int64_t clockTicks;
    bool runsAtOnce;
  };
  for (const Case& c : {Case{feb1Ticks, true}, Case{feb1Ticks - 60 * kTicksPerSecond, false}}) {
    Runs runs;
    // The clock stands still at one value. In the second case the task therefore stays 60 s away
    // however long the test waits, and 300 ms are enough to see that it does not run.
    AbsoluteTimer timer(std::chrono::minutes(1), [&c] { return c.clockTicks; });
    ASSERT_TRUE(timer.Schedule("n", [&] { runs.Add(); }, jan32));
    EXPECT_EQ(runs.WaitFor(1, c.runsAtOnce ? 5000ms : 300ms), c.runsAtOnce);
  }
}

TEST(AbsoluteTimer, NamesAreReusedAndCancelRemovesEveryTask) {
  MovableClock clock;
  Runs twice, cancelled, probe;
  AbsoluteTimer timer(std::chrono::minutes(1), clock.Get());
  const struct tm past = LocalTime(clock.Seconds() - 1);
  ASSERT_TRUE(timer.Schedule("twice", [&] { twice.Add(); }, past));
  ASSERT_TRUE(timer.Schedule("twice", [&] { twice.Add(); }, past));
  EXPECT_TRUE(twice.WaitFor(2));
  const struct tm ahead = LocalTime(clock.Seconds() + 100);
  ASSERT_TRUE(timer.Schedule("gone", [&] { cancelled.Add(); }, ahead));
  ASSERT_TRUE(timer.Schedule("gone", [&] { cancelled.Add(); }, ahead));
  // Both tasks were added under this name, and both have to go.
  timer.Cancel("gone");
  clock.Move(200);
  ASSERT_TRUE(timer.Schedule("probe", [&] { probe.Add(); }, LocalTime(clock.Seconds())));
  ASSERT_TRUE(probe.WaitFor(1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(cancelled.Count(), 0u);
}

}  // namespace
}  // namespace Vorlan
