/*
 * Covers a timer whose single worker runs named tasks after a delay, once or periodically.
 * Periodic tasks have either a fixed delay, counted from the end of a run, or a fixed rate,
 * counted from its planned start. The planning rule is checked as plain arithmetic, since real
 * clocks allow lower bounds on the gaps but no exact ones. The other tests use real threads and
 * look at the worker's life: its name, its end when idle, its restart by a later task, and
 * stopping or destroying the timer, even from inside a callback.
 */
#include "foundation/thread/relative_timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <limits>
#include <stdexcept>
#include <thread>

#include "relative_timer_impl.h"
#include "thread_test_util.h"

namespace Vorlan {
namespace {

using namespace std::chrono_literals;
using testing_util::Gate;
using testing_util::kLong;
using testing_util::Runs;

// Gives one gap fewer than there are times, and none for an empty or single-entry list. Gaps are
// cut to whole milliseconds, so the bounds checked on them sit slightly below the planned values.
std::vector<std::chrono::milliseconds> Gaps(const std::vector<Runs::Clock::time_point>& times) {
  std::vector<std::chrono::milliseconds> gaps;
  for (size_t i = 1; i < times.size(); ++i) {
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1]));
  }
  return gaps;
}

TEST(RelativeTimer, WorkerNames) {
  struct Case {
    std::string name;
    std::string expected;
  };
  // An empty name gives plain "Timer" with no leading dash. The name is set before the first task,
  // which is what brings the worker into being.
  for (const Case& c : {Case{"", "Timer"}, Case{"fake_camera", "fake_camera-Timer"},
                        Case{"TimerSystem-relative", "TimerSystem-relative-Timer"}}) {
    Runs runs;
    RelativeTimer timer;
    timer.SetName(c.name);
    timer.Schedule("t", [&] { runs.Add(); }, 1ms, true, false);
    ASSERT_TRUE(runs.WaitFor(1));
    EXPECT_EQ(runs.Thread(0), c.expected);
  }
}

// Interval 100 ms, callback 60 ms, on the real clock: neither kind ever runs early. How far apart
// the runs are planned is pinned on a hand-stepped clock below.
TEST(RelativeTimer, FixedDelayAndFixedRateNeverRunEarly) {
  auto measure = [](bool fixedRate) {
    Runs runs;
    RelativeTimer timer;
    timer.Schedule("p", [&] { runs.Add(); std::this_thread::sleep_for(60ms); }, 100ms, false,
                   fixedRate);
    EXPECT_TRUE(runs.WaitFor(4));
    timer.Stop();
    return Gaps(runs.Times());
  };
  // 60 ms of callback plus 100 ms of delay make 160 ms from start to start, less one for the
  // rounding.
  for (auto gap : measure(false)) EXPECT_GE(gap, 159ms);
  for (auto gap : measure(true)) EXPECT_GE(gap, 98ms);
}

TEST(RelativeTimerPlan, NextDueTime) {
  // The largest clock value, used to show that sums stop there and do not wrap to a negative due
  // time.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* what;
    int64_t due, now, interval;
    bool fixedRate;
    int64_t expected;
  } cases[] = {
      {"fixed delay counts from the end of the run", 1000, 1060, 100, false, 1160},
      {"fixed rate on time counts from the due time", 1000, 1000, 100, true, 1100},
      {"fixed rate woken early counts from the due time", 1000, 990, 100, true, 1100},
      {"fixed rate started late counts from the start", 1000, 1030, 100, true, 1130},
      {"a huge interval holds at the end of the clock", 1000, 1000, kMax, true, kMax},
      {"a late start with a huge interval too", 1000, 2000, kMax - 1000, false, kMax},
  };
  // These rows all fit one rule: take the later of due and now, add the interval and cap the sum.
  // Woken early, max(1000, 990) + 100 is 1100; started late, 1030 + 100 is 1130. In the last row
  // 2000 + (kMax - 1000) would pass the end by 1000 and is held at kMax.
  for (const Case& c : cases) {
    EXPECT_EQ(NextRelativeDue(c.due, c.now, c.interval, c.fixedRate), c.expected) << c.what;
  }
}

// A 100 ns period and a callback of 60 ns, stepped by hand the way the worker runs it: a fixed
// rate task starts every 100 ns, a fixed delay task every 160 ns.
TEST(RelativeTimerPlan, StartToStartGapsOfBothKinds) {
  for (bool fixedRate : {true, false}) {
    int64_t due = 100, clock = 0;
    std::vector<int64_t> starts;
    for (int run = 0; run < 5; ++run) {
      clock = std::max(clock, due);  // the worker wakes at the due time
      starts.push_back(clock);
      // A fixed rate task is planned before its callback runs, a fixed delay task after it. At the
      // first run, started at 100, the rate plan gives 200 and the 60 ns callback ends at 160, in
      // time for it. The delay plan starts from 160 and gives 260.
      if (fixedRate) due = NextRelativeDue(due, clock, 100, true);
      clock += 60;  // the callback
      if (!fixedRate) due = NextRelativeDue(due, clock, 100, false);
    }
    for (size_t i = 1; i < starts.size(); ++i) {
      EXPECT_EQ(starts[i] - starts[i - 1], fixedRate ? 100 : 160) << (fixedRate ? "rate" : "delay");
    }
  }
}

TEST(RelativeTimer, FirstDelayAndOnce) {
  Runs periodic, once, atOnce;
  RelativeTimer timer;
  const auto start = Runs::Clock::now();
  // The period, 200 ms, comes before the first delay, 20 ms, in the argument list.
  timer.ScheduleAfter("after", [&] { periodic.Add(); }, 200ms, 20ms, false);
  // Due at once, an hour before its second run: it runs well within the wait.
  timer.ScheduleAfter("now", [&] { atOnce.Add(); }, std::chrono::hours(1), 0ms, false);
  // For a task that runs once, the interval is simply its delay.
  timer.Schedule("once", [&] { once.Add(); }, 100ms, true, false);
  EXPECT_TRUE(atOnce.WaitFor(1)) << "a first delay of 0 runs at once";
  ASSERT_TRUE(periodic.WaitFor(2));
  const auto times = periodic.Times();
  EXPECT_GE(times[0] - start, 19ms);
  EXPECT_GE(times[1] - times[0], 199ms);
  ASSERT_TRUE(once.WaitFor(1));
  EXPECT_GE(once.Times()[0] - start, 99ms);
  // Long enough for two further periods of 100 ms, so a task that wrongly repeated would be
  // counted again.
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(once.Count(), 1u);
}

TEST(RelativeTimer, HugeSpansDoNotWrap) {
  for (bool fixedRate : {false, true}) {
    SCOPED_TRACE(fixedRate ? "fixed rate" : "fixed delay");
    Runs never, onceOnly;
    RelativeTimer timer;
    // Added to the current time without a cap, this interval would wrap into the past and the task
    // would run at once.
    timer.Schedule("never", [&] { never.Add(); }, std::chrono::nanoseconds::max(), false,
                   fixedRate);
    // Here the first run is due immediately, and the overflow could strike when the second is
    // planned.
    timer.ScheduleAfter("first", [&] { onceOnly.Add(); }, std::chrono::nanoseconds::max(), 0ns,
                        fixedRate);
    ASSERT_TRUE(onceOnly.WaitFor(1));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(onceOnly.Count(), 1u) << "the next run is an interval away";
    EXPECT_EQ(never.Count(), 0u);
  }
}

TEST(RelativeTimer, NamesCancelAndRescheduleEveryTaskOfTheName) {
  Runs a, b, replacement, other;
  RelativeTimer timer;
  timer.Schedule("shared", [&] { a.Add(); }, 30ms, false, false);
  // Same name but the other kind, so the calls below must remove fixed delay and fixed rate tasks
  // alike.
  timer.Schedule("shared", [&] { b.Add(); }, 30ms, false, true);
  timer.Schedule("other", [&] { other.Add(); }, 30ms, false, false);
  ASSERT_TRUE(a.WaitFor(1));
  ASSERT_TRUE(b.WaitFor(1));
  const auto rescheduled = Runs::Clock::now();
  timer.Reschedule("shared", [&] { replacement.Add(); }, 100ms, false, false);
  // Counted after Reschedule has returned, so at most a run that had already started can still be
  // added.
  const size_t aRuns = a.Count(), bRuns = b.Count();
  ASSERT_TRUE(replacement.WaitFor(2));
  EXPECT_GE(replacement.Times()[0] - rescheduled, 99ms);
  EXPECT_LE(a.Count(), aRuns + 1);  // a run already under way may complete
  EXPECT_LE(b.Count(), bRuns + 1);
  timer.Cancel("shared");
  const size_t replaced = replacement.Count();
  // Two and a half periods of the replacement, enough for an uncancelled task to exceed the one
  // run allowed.
  std::this_thread::sleep_for(250ms);
  EXPECT_LE(replacement.Count(), replaced + 1);
  EXPECT_GT(other.Count(), 3u) << "another name is untouched";
}

TEST(RelativeTimer, CancelFromInsideTheRunningTask) {
  for (bool fixedRate : {false, true}) {
    Runs runs;
    RelativeTimer timer;
    timer.Schedule("self", [&] {
      runs.Add();
      // The task cancels itself while it is running. A fixed rate task already has its next run
      // planned by then and a fixed delay task has not, so the cancellation must both remove a
      // planned run and prevent a new plan.
      if (runs.Count() == 2) timer.Cancel("self");
    }, 20ms, false, fixedRate);
    ASSERT_TRUE(runs.WaitFor(2));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(runs.Count(), 2u) << "fixed rate " << fixedRate;
  }
}

TEST(RelativeTimer, AnEarlierTaskWakesTheWorker) {
  Runs late, early;
  RelativeTimer timer;
  timer.Schedule("late", [&] { late.Add(); }, 30s, true, false);
  std::this_thread::sleep_for(20ms);  // the worker now waits for the late task
  const auto start = Runs::Clock::now();
  timer.Schedule("early", [&] { early.Add(); }, 50ms, true, false);
  // The limit of 5 s is well below the late task's 30 s, so a worker that slept on without
  // noticing the new task would fail here.
  ASSERT_TRUE(early.WaitFor(1, 5s));
  EXPECT_GE(early.Times()[0] - start, 49ms);
  EXPECT_EQ(late.Count(), 0u);
}

TEST(RelativeTimer, ThrowingCallbacksKeepTheirPlan) {
  struct Case {
    const char* title;
    bool withHandler;
    std::function<void()> fail;
  };
  // The third case throws an int, which the handler cannot receive because it takes a
  // std::exception. The task must carry on with its period all the same.
  const Case cases[] = {
      {"with handler", true, [] { throw std::runtime_error("tick failed"); }},
      {"without handler", false, [] { throw std::runtime_error("tick failed"); }},
      {"not a std::exception", true, [] { throw 7; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    std::atomic<int> handled{0};
    RelativeTimer timer;
    if (c.withHandler) {
      timer.SetExceptionHandler([&](const std::exception& e) {
        EXPECT_STREQ(e.what(), "tick failed");
        ++handled;
      });
    }
    Runs runs;
    timer.Schedule("fails", [&] { runs.Add(); c.fail(); }, 20ms, false, false);
    // A third run shows that neither the worker nor the task ended with the first throw.
    EXPECT_TRUE(runs.WaitFor(3));
    // runs is declared after timer and is therefore destroyed first. Stopping here ends the worker
    // before the object its callback uses goes away, and also settles the handler's count.
    timer.Stop();
    if (c.withHandler && std::string(c.title) == "with handler") {
      EXPECT_GE(handled.load(), 3);
    }
  }
}

TEST(RelativeTimer, IdleWorkerEndsAndANewOneStarts) {
  Runs runs;
  // Sets how long the worker may sit idle before it ends. The 200 ms sleep below is well past it,
  // so the second task finds no worker waiting.
  RelativeTimer timer(std::chrono::milliseconds(30));
  timer.Schedule("first", [&] { runs.Add(); }, 1ms, true, false);
  ASSERT_TRUE(runs.WaitFor(1));
  std::this_thread::sleep_for(200ms);
  timer.Schedule("second", [&] { runs.Add(); }, 1ms, true, false);
  ASSERT_TRUE(runs.WaitFor(2));
  EXPECT_EQ(runs.TaskOfWorker(1), 1) << "a new worker ran it";
  // Tasks added around the moment the idle worker ends must still run.
  for (int i = 0; i < 20; ++i) {
    // The pauses run from 25 to 34 ms, on both sides of the 30 ms idle limit, to hit the moment
    // when a worker decides to end just as a task arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(25 + i % 10));
    timer.Schedule("edge", [&] { runs.Add(); }, 1ms, true, false);
    // Two runs came before the loop, so task i is run number 3 + i.
    ASSERT_TRUE(runs.WaitFor(3 + i)) << "task " << i << " never ran";
  }
}

TEST(RelativeTimer, StopDropsTasksAndTheTimerCanBeReused) {
  Runs dropped, later;
  RelativeTimer timer;
  timer.SetName("reuse");
  timer.Schedule("dropped", [&] { dropped.Add(); }, 100ms, true, false);
  timer.Stop();
  // Waits past the 100 ms at which the dropped task was due.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(dropped.Count(), 0u);
  // Scheduling after Stop starts a worker again, and the name set at the beginning still applies
  // to it.
  timer.Schedule("later", [&] { later.Add(); }, 10ms, true, false);
  ASSERT_TRUE(later.WaitFor(1));
  EXPECT_EQ(later.Thread(0), "reuse-Timer");
}

TEST(RelativeTimer, StopWhileACallbackAddsATask) {
  Gate running;
  RelativeTimer timer;
  timer.Schedule("adds", [&] {
    running.Open();
    std::this_thread::sleep_for(100ms);  // Stop is joining this worker now
    // Schedule is called while Stop waits for this very callback to return. If Stop kept the timer
    // locked during that wait, each would wait for the other and neither would finish.
    timer.Schedule("added", [] {}, 1ms, true, false);
  }, 1ms, true, false);
  ASSERT_TRUE(running.Wait());
  auto stop = std::async(std::launch::async, [&] { timer.Stop(); });
  EXPECT_EQ(stop.wait_for(kLong), std::future_status::ready);
}

TEST(RelativeTimer, StopAndDestructionFromACallback) {
  Runs runs;
  {
    Gate stopped;
    RelativeTimer timer;
    timer.Schedule("stops", [&] {
      runs.Add();
      // Stop runs on the worker's own thread here and a thread cannot join itself, so it has to
      // return without waiting for the worker to end.
      timer.Stop();
      stopped.Open();
    }, 10ms, false, false);
    ASSERT_TRUE(stopped.Wait());
    // Ten periods of 10 ms; the count must stay at one because the stopped task is not planned
    // again.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(runs.Count(), 1u);
  }
  auto timer = std::make_unique<RelativeTimer>();
  Gate destroyed;
  timer->Schedule("destroys", [&] {
    // Destroys the timer from within its own callback. The next line still reaches the gate
    // through the lambda's capture, so the worker must keep the callable alive until it returns
    // and must not touch the timer afterwards.
    timer.reset();
    destroyed.Open();
  }, 10ms, true, false);
  EXPECT_TRUE(destroyed.Wait());
}

}  // namespace
}  // namespace Vorlan
