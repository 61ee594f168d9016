/*
 * Runs the thread pool and timer subsystems with real threads and real time, checking thread
 * names, failing tasks and calls made outside the running span. Failures inside tasks cannot reach
 * the test thread as exceptions, so a log sink collects them in a global list that is read through
 * Errors. Positive results are awaited by polling with WaitFor; where nothing may happen, a short
 * fixed sleep stands in. Tasks refer to counters local to each test, so the subsystem has to be
 * stopped, or the task removed, before the test returns.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "application/subsystem/thread_pool_system.h"
#include "application/subsystem/timer_system.h"
#include "application_base/log/log_line.h"
#include "foundation/config/memory_configuration.h"
#include "foundation/thread/thread_name.h"

namespace Vorlan {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;

// The sink is also called on worker and timer threads, so it and the test share g_errors under
// this lock.
std::mutex g_mutex;
std::vector<std::string> g_errors;
void CollectErrors(const char*, int, const char*, int level, const char* text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Keeps level 3 messages only; the text is copied into a string.
  if (level == 3) g_errors.push_back(text);
}
// Returns a copy made under the lock, so matchers work on a list that no worker can change
// meanwhile.
std::vector<std::string> Errors() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_errors;
}

// Polls up to 2000 times with 5 ms pauses, which makes a limit of roughly 10 seconds. The final
// call decides the result, so a condition met during the last pause still counts.
template <typename Predicate>
bool WaitFor(Predicate predicate) {
  for (int i = 0; i < 2000 && !predicate(); ++i) std::this_thread::sleep_for(5ms);
  return predicate();
}

class PoolTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_errors.clear();
    SetLogSink(&CollectErrors);
  }
  void TearDown() override { SetLogSink(nullptr); }
  MemoryConfiguration config;
};

// The failing task goes first, so the second one shows that the pool keeps working after an
// exception.
TEST_F(PoolTimerTest, PoolWorkersAreNamedAndSurviveAFailingTask) {
  ThreadPoolSystem pool;
  ASSERT_TRUE(pool.Initialize(config));
  std::atomic<bool> ran{false};
  std::string name;
  pool.Execute([] { throw std::runtime_error("boom"); });
  pool.Execute([&] {
    name = GetCurrentThreadName();
    // Set after name is written: once the test sees ran, reading name is free of a race.
    ran = true;
  });
  ASSERT_TRUE(WaitFor([&] { return ran.load(); }));
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(name.rfind("ThreadPoolSystem-ThreadPool-", 0), 0u) << name;
  EXPECT_THAT(Errors(), Contains("ThreadPoolSystem exception:boom"));
  pool.Stop();
  pool.Uninitialize();
}

TEST_F(PoolTimerTest, PoolOutsideItsRunningSpanDropsTasksQuietly) {
  ThreadPoolSystem pool;
  std::atomic<int> runs{0};
  EXPECT_FALSE(pool.IsRunning());
  pool.Execute([&] { ++runs; });  // before Initialize: no pool to take it
  ASSERT_TRUE(pool.Initialize(config));
  EXPECT_TRUE(pool.IsRunning());
  pool.Stop();
  EXPECT_FALSE(pool.IsRunning());
  pool.Execute([&] { ++runs; });
  // The shared-pointer entry must drop work after Stop just as Execute does.
  pool.ExecuteTask(std::make_shared<std::function<void()>>([&] { ++runs; }));
  pool.Uninitialize();
  pool.Execute([&] { ++runs; });
  // Nothing signals that a task did not run, so give a stray one time to show itself.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs.load(), 0);
}

// The same pointer queued twice must run twice: the pool neither merges duplicates nor uses the
// task up.
TEST_F(PoolTimerTest, SharedTaskIsQueuedItself) {
  ThreadPoolSystem pool;
  ASSERT_TRUE(pool.Initialize(config));
  std::atomic<int> runs{0};
  auto task = std::make_shared<std::function<void()>>([&] { ++runs; });
  pool.ExecuteTask(task);
  pool.ExecuteTask(task);
  EXPECT_TRUE(WaitFor([&] { return runs.load() == 2; }));
  pool.Stop();
  pool.Uninitialize();
}

TEST_F(PoolTimerTest, RelativeTaskFailureIsLoggedAndTheTaskRunsAgain) {
  TimerSystem timer;
  ASSERT_TRUE(timer.Initialize(config));
  std::atomic<int> runs{0};
  std::string name;
  timer.AddTask("failing", [&] {
    // Only the first run writes name, so later runs do not touch it while the test reads it.
    if (++runs == 1) name = GetCurrentThreadName();
    throw std::runtime_error("tick");
  }, 5ms, false, false);
  EXPECT_TRUE(WaitFor([&] { return runs.load() >= 3; }));
  timer.RemoveTask("failing");
  EXPECT_EQ(name, "TimerSystem-relative-Timer");
  EXPECT_THAT(Errors(), Contains("TimerSystem-relative exception:tick"));
  timer.Stop();
}

TEST_F(PoolTimerTest, RelativeAndAbsoluteNamesAreSeparate) {
  TimerSystem timer;
  ASSERT_TRUE(timer.Initialize(config));
  std::atomic<int> runs{0};
  // A calendar time at most about one second ahead, well within the limit of WaitFor.
  std::time_t soon = std::time(nullptr) + 1;
  struct tm when {};
  when = *std::localtime(&soon);
  ASSERT_TRUE(timer.AddAbsoluteTask("shared", [&] { ++runs; }, when));
  timer.RemoveTask("shared");  // relative name space: the calendar task stays
  EXPECT_TRUE(WaitFor([&] { return runs.load() == 1; }));
  timer.Stop();
}

TEST_F(PoolTimerTest, OneShotRunsOnceAndTasksRunAgainAfterStop) {
  TimerSystem timer;
  ASSERT_TRUE(timer.Initialize(config));
  std::atomic<int> once{0};
  timer.AddTask("once", [&] { ++once; }, 5ms, true, false);
  ASSERT_TRUE(WaitFor([&] { return once.load() == 1; }));
  // Six periods of 5 ms, enough for a wrongly repeating task to raise the counter again.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(once.load(), 1);
  timer.Stop();
  std::atomic<int> later{0};
  // Added after Stop with no second Initialize, and still expected to run repeatedly.
  timer.AddDelayedTask("later", [&] { ++later; }, 5ms, 0ms, true);
  EXPECT_TRUE(WaitFor([&] { return later.load() >= 2; }));
  // later is destroyed before timer, so the repeating task must be stopped while its counter still
  // exists.
  timer.Stop();
}

// Absolute calls report false here; the others return nothing, so the test only requires that they
// come back without failing.
TEST_F(PoolTimerTest, TimerBeforeInitializeAddsNothing) {
  TimerSystem timer;
  struct tm when {};
  EXPECT_FALSE(timer.AddAbsoluteTask("x", [] {}, when));
  EXPECT_FALSE(timer.ModifyAbsoluteTask("x", [] {}, when));
  timer.AddTask("x", [] {}, 1ms, true, false);
  timer.RemoveTask("x");
  timer.Stop();
}

}  // namespace
}  // namespace Vorlan
