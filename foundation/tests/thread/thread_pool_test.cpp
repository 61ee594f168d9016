/*
 * Tests the thread pool from outside, through what its tasks see of the threads that run them: the
 * thread's name and how many recorded tasks that thread has run so far. Recorder tasks store both
 * under a slot number and then open that slot's gate, and the test waits on the gate before it
 * reads the slot. A second gate can hold a worker inside its task, which lets a test control how
 * many tasks are waiting in the queue. Expansion, retirement, exceptions, stopping and destruction
 * are all judged by these signs or by flags the tasks set.
 */
#include "foundation/thread/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/thread/thread_name.h"
#include "platform/os/thread_name.h"
#include "thread_test_util.h"

namespace Vorlan {
namespace {

using namespace std::chrono_literals;

using testing_util::Gate;
using testing_util::kLong;
using testing_util::NextTaskOfThisWorker;

// What one task saw of the thread that ran it.
struct Run {
  std::string name;
  // 1 on a fresh thread, higher on a reused one. Only tasks made by Recorder are counted.
  int taskOfWorker = 0;
};

// The tasks capture this recorder, so they must have run before it is destroyed.
class Recorder {
 public:
  std::function<void()> Task(size_t slot, Gate* hold = nullptr) {
    return [this, slot, hold] {
      Run run{GetCurrentThreadName(), NextTaskOfThisWorker()};
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Slots may be filled in any order: if slot 2 comes first, the vector grows to 3 and
        // entries 0 and 1 stay empty for now.
        if (runs_.size() <= slot) runs_.resize(slot + 1);
        runs_[slot] = run;
      }
      // Opened after the run is stored, so whoever passes the gate finds the entry, and outside
      // the block above, because Slot locks the same non-recursive mutex.
      Slot(slot).Open();
      if (hold) hold->Wait();
    };
  }
  // Creates gates on demand, so a test can wait on a slot before its task has started. Each gate
  // is its own heap object, so the reference stays valid when the vector grows later.
  Gate& Slot(size_t slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (gates_.size() <= slot) gates_.push_back(std::make_unique<Gate>());
    return *gates_[slot];
  }
  Run Get(size_t slot) {
    // Waits before locking mutex_, which the task itself needs in order to store its run.
    EXPECT_TRUE(Slot(slot).Wait()) << "task " << slot << " did not run";
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_[slot];
  }
  bool Ran(size_t slot, std::chrono::milliseconds within) { return Slot(slot).Wait(within); }

 private:
  std::mutex mutex_;
  std::vector<Run> runs_;
  std::vector<std::unique_ptr<Gate>> gates_;
};

TEST(ThreadPool, WorkerNames) {
  struct Case {
    uint32_t size;
    bool expansion;
    uint32_t maxsize;
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {0, false, 0, "", "ThreadPool-fix"},
      {1, false, 1, "", "ThreadPool-core"},
      {1, true, 4, "ThreadPoolSystem", "ThreadPoolSystem-ThreadPool-core"},
      {0, true, 4, "Check", "Check-ThreadPool-fix"},
  };
  for (const Case& c : cases) {
    ThreadPool pool(c.size, c.expansion, c.maxsize);
    // Set before the first task is handed in, and expected on the worker that runs it.
    pool.SetName(c.name);
    Recorder recorder;
    pool.Execute(recorder.Task(0));
    EXPECT_EQ(recorder.Get(0).name, c.expected);
  }
}

TEST(ThreadPool, KernelGetsTheFirstFifteenBytes) {
  ThreadPool pool(1, false, 1);
  pool.SetName("ThreadPoolSystem");
  std::promise<std::pair<std::string, std::string>> names;
  pool.Execute([&] {
    names.set_value({Platform::GetCurrentThreadName(), Platform::GetCurrentThreadKernelName()});
  });
  const auto seen = names.get_future().get();
  EXPECT_EQ(seen.first, "ThreadPoolSystem-ThreadPool-core");
  // Linux keeps 15 bytes and a terminator for a thread name, so the 32-byte name is cut inside its
  // 16-byte prefix.
  EXPECT_EQ(seen.second, "ThreadPoolSyste");
}

TEST(ThreadPool, NoExpansionKeepsOneWorkerBusyWithTheQueue) {
  // Expansion is forced on for size 0, but maxsize 0 allows no second worker.
  ThreadPool pool(0, false, 0);
  Recorder recorder;
  Gate hold;
  pool.Execute(recorder.Task(0, &hold));
  // Returns once task 0 is running, so the worker is known to be held before the next two are
  // queued.
  recorder.Get(0);
  pool.Execute(recorder.Task(1));
  pool.Execute(recorder.Task(2));
  EXPECT_FALSE(recorder.Ran(1, 100ms));
  hold.Open();
  // Counts 2 and 3 show that the thread of task 0 ran these as well; a second worker would have
  // begun again at 1.
  EXPECT_EQ(recorder.Get(1).taskOfWorker, 2);
  EXPECT_EQ(recorder.Get(2).taskOfWorker, 3);
  EXPECT_EQ(recorder.Get(2).name, "ThreadPool-fix");
}

TEST(ThreadPool, ExtraWorkerStartsWhenMoreThanBlockSizeTasksWait) {
  ThreadPool pool(1, true, 8);
  pool.SetName("ThreadPoolSystem");
  Recorder recorder;
  Gate hold;
  pool.Execute(recorder.Task(0, &hold));
  EXPECT_EQ(recorder.Get(0).name, "ThreadPoolSystem-ThreadPool-core");
  pool.Execute(recorder.Task(1));  // waits alone in the queue: no new worker
  EXPECT_FALSE(recorder.Ran(1, 100ms));
  pool.Execute(recorder.Task(2));  // two waiting: an extra worker starts
  // The core worker is still held by task 0, so both waiting tasks must run on the extra worker,
  // which the -fix suffix confirms.
  EXPECT_EQ(recorder.Get(1).name, "ThreadPoolSystem-ThreadPool-fix");
  EXPECT_EQ(recorder.Get(2).name, "ThreadPoolSystem-ThreadPool-fix");
  hold.Open();
}

// Tasks that only finish when `count` of them run at the same time.
void ExpectConcurrent(ThreadPool& pool, int count) {
  // The tasks refer to these locals, so the function must not return before every task has set its
  // promise; the loop over the futures at the end ensures that.
  std::atomic<int> arrived{0};
  std::vector<std::promise<bool>> done(count);
  for (int i = 0; i < count; ++i) {
    pool.Execute([&, i] {
      arrived.fetch_add(1);
      // Turns a lack of workers into a failed check. With count 3 and two workers, arrived stays
      // at 2 until the deadline, and the first task to give up reports false.
      const auto deadline = std::chrono::steady_clock::now() + kLong;
      while (arrived.load() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      done[i].set_value(arrived.load() == count);
    });
  }
  for (auto& d : done) EXPECT_TRUE(d.get_future().get());
}

TEST(ThreadPool, CoreWorkersAndBlockSizeZero) {
  {
    ThreadPool pool(2, false, 1);  // maxsize is raised to 2
    ExpectConcurrent(pool, 2);
  }
  {
    ThreadPool pool(0, true, 3);
    // With block size 0 a single waiting task is already over the limit, so each of the three
    // tasks can get its own worker, up to maxsize 3.
    pool.SetBlockSize(0);
    ExpectConcurrent(pool, 3);
  }
}

TEST(ThreadPool, ExtraWorkerRetiresAfterTheIdlePeriodCoreWorkerNever) {
  struct Case {
    uint32_t size;
    int secondTaskOfWorker;  // 1: a new worker ran it
  };
  // With size 0 the first worker is an extra one and retires, so the second task counts 1 on a new
  // thread. With size 1 the core worker stays and counts 2.
  const Case cases[] = {{0, 1}, {1, 2}};
  for (const Case& c : cases) {
    ThreadPool pool(c.size, true, 2, 30ms);
    Recorder recorder;
    pool.Execute(recorder.Task(0));
    EXPECT_EQ(recorder.Get(0).taskOfWorker, 1);
    // Ten times the idle period, to leave a slow machine time to retire the worker.
    std::this_thread::sleep_for(300ms);
    pool.Execute(recorder.Task(1));
    EXPECT_EQ(recorder.Get(1).taskOfWorker, c.secondTaskOfWorker) << "size " << c.size;
  }
}

TEST(ThreadPool, ThrowingTasksNeverCostAWorker) {
  using Holder = std::shared_ptr<std::function<void()>>;
  // holder(nullptr) yields a valid pointer to an empty function, unlike the null pointer of the
  // "no holder at all" case.
  auto holder = [](std::function<void()> f) { return std::make_shared<std::function<void()>>(f); };
  struct Case {
    const char* title;
    bool withHandler;
    Holder task;
    // The text the handler receives. It stays empty when no handler is set, and when the thrown
    // value, such as 42, is no std::exception.
    std::string handled;
  };
  const Case cases[] = {
      {"std::exception with handler", true, holder([] { throw std::runtime_error("boom"); }),
       "boom"},
      {"std::exception without handler", false,
       holder([] { throw std::runtime_error("boom"); }), ""},
      {"other type with handler", true, holder([] { throw 42; }), ""},
      {"empty function", true, holder(nullptr), "bad_function_call"},
      {"no holder at all", true, nullptr, "bad_function_call"},
      {"handler that throws", true, holder([] { throw std::logic_error("rethrown"); }),
       "rethrown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ThreadPool pool(1, false, 1);
    std::string handled;
    if (c.withHandler) {
      pool.SetExceptionHandler([&handled](const std::exception& e) {
        // Stored before the rethrow, so the text can be checked even when the handler itself
        // throws.
        handled = e.what();
        if (handled == "rethrown") throw e;
      });
    }
    Recorder recorder;
    pool.Execute(recorder.Task(0));
    pool.ExecuteShared(c.task);
    pool.Execute(recorder.Task(1));
    // The failing task in between is not counted, so a surviving worker gives 1 and then 2, while
    // a replacement thread would give 1 twice.
    EXPECT_EQ(recorder.Get(1).taskOfWorker, recorder.Get(0).taskOfWorker + 1);
    EXPECT_EQ(handled, c.handled);
  }
}

TEST(ThreadPool, StopFromATaskDetachesItsWorkerAndDropsTheQueue) {
  ThreadPool pool(2, false, 2);
  // queued keeps the first two tasks waiting while the tasks to be dropped are lined up behind
  // them.
  Gate queued, finished, otherStarted;
  std::atomic<bool> otherEnded{false};
  std::atomic<bool> joined{false};
  std::atomic<bool> droppedRan{false};
  pool.Execute([&] {
    queued.Wait();
    pool.Stop();  // joins the other worker, detaches this one
    joined = otherEnded.load();
    finished.Open();  // the calling task runs to its end
  });
  pool.Execute([&] {  // keeps the second core worker away from the queue
    otherStarted.Open();
    queued.Wait();
    // Keeps this task running well into Stop: without a join, the other task would read otherEnded
    // while it is still false.
    std::this_thread::sleep_for(300ms);
    otherEnded = true;
  });
  ASSERT_TRUE(otherStarted.Wait());
  pool.Execute([&] { droppedRan = true; });
  pool.Execute([&] { droppedRan = true; });
  queued.Open();
  EXPECT_TRUE(finished.Wait());
  EXPECT_TRUE(joined.load());
  pool.Execute([&] { droppedRan = true; });
  // Gives a task that was wrongly kept the time to run and set the flag.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(droppedRan.load());
}

TEST(ThreadPool, TasksAfterStopAreDroppedAtOnce) {
  ThreadPool pool(1, true, 2);
  pool.Stop();
  auto task = std::make_shared<std::function<void()>>([] { FAIL() << "ran after Stop"; });
  pool.ExecuteShared(task);
  // Only the test's own reference is left: the pool has not kept the dropped task.
  EXPECT_EQ(task.use_count(), 1);
  pool.Execute(*task);
  pool.Stop();
}

TEST(ThreadPool, StopDoesNotWaitForATaskThatHandsInWork) {
  ThreadPool pool(1, false, 1);
  Gate running;
  std::atomic<bool> lateRan{false};
  pool.Execute([&] {
    running.Open();
    std::this_thread::sleep_for(100ms);  // Stop is under way now
    pool.Execute([&] { lateRan = true; });
  });
  ASSERT_TRUE(running.Wait());
  auto stop = std::async(std::launch::async, [&] { pool.Stop(); });
  // Being ready in time shows that Execute, called from the task, did not block on something Stop
  // holds while it joins that task's worker.
  EXPECT_EQ(stop.wait_for(kLong), std::future_status::ready);
  EXPECT_FALSE(lateRan.load());
}

TEST(ThreadPool, DestroyedFromItsOwnWorker) {
  auto pool = std::make_unique<ThreadPool>(2, false, 2);
  Gate done;
  std::atomic<bool> otherEnded{false};
  pool->Execute([&] {
    std::this_thread::sleep_for(50ms);
    otherEnded = true;
  });
  pool->Execute([&] {
    // The lambda goes on after the pool is gone, so from here it touches only locals of the test.
    pool.reset();  // joins the other worker, detaches this one
    EXPECT_TRUE(otherEnded.load());
    done.Open();
  });
  EXPECT_TRUE(done.Wait());
  EXPECT_EQ(pool, nullptr);
}

TEST(ThreadPool, SingleWorkerRunsInOrderAndSharesTheHolder) {
  ThreadPool pool(1, false, 1);
  std::vector<int> order;
  std::promise<void> last;
  auto shared = std::make_shared<std::function<void()>>([&] { order.push_back(0); });
  pool.ExecuteShared(shared);
  // order needs no lock: one worker does all the writing, and the promise set by the last task
  // makes the writes visible to this thread.
  for (int i = 1; i < 20; ++i) pool.Execute([&order, i] { order.push_back(i); });
  pool.Execute([&] { last.set_value(); });
  last.get_future().wait();
  ASSERT_EQ(order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(shared.use_count(), 1) << "the worker released the task";
}

}  // namespace
}  // namespace Vorlan
