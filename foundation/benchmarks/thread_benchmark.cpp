// Pool task latency and throughput, and how late timer tasks run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/thread/relative_timer.h"
#include "foundation/thread/thread_pool.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Hands a start time from a task back to the benchmark loop.
class Handoff {
 public:
  void Put(Clock::time_point t) {
    std::lock_guard<std::mutex> lock(mutex_);
    time_ = t;
    ready_ = true;
    cv_.notify_one();
  }
  Clock::time_point Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return ready_; });
    ready_ = false;
    return time_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  Clock::time_point time_;
  bool ready_ = false;
};

// From Execute to the start of the task, on a pool whose one worker sleeps between tasks.
void BM_PoolTaskLatency(benchmark::State& state) {
  Vorlan::ThreadPool pool(1, false, 1);
  Handoff handoff;
  for (auto _ : state) {
    const Clock::time_point queued = Clock::now();
    pool.Execute([&handoff] { handoff.Put(Clock::now()); });
    const Clock::time_point started = handoff.Take();
    state.SetIterationTime(std::chrono::duration<double>(started - queued).count());
  }
}
BENCHMARK(BM_PoolTaskLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Tiny tasks through the pool; Arg(0) is the number of core workers.
void BM_PoolThroughput(benchmark::State& state) {
  const uint32_t workers = static_cast<uint32_t>(state.range(0));
  const bool shared = state.range(1) != 0;
  constexpr int kTasks = 10000;
  Vorlan::ThreadPool pool(workers, false, workers);
  std::atomic<int> done{0};
  auto task = std::make_shared<std::function<void()>>([&done] { done.fetch_add(1); });
  for (auto _ : state) {
    done.store(0);
    for (int i = 0; i < kTasks; ++i) {
      if (shared) {
        pool.ExecuteShared(task);
      } else {
        pool.Execute(*task);
      }
    }
    while (done.load() < kTasks) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_PoolThroughput)
    ->ArgNames({"workers", "shared"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({4, 0})
    ->Args({4, 1})
    ->Unit(benchmark::kMillisecond);

// When a one-shot task starts against its due time. The timer counts its waits in whole
// milliseconds, so a start can come up to 1 ms early (a negative offset); the iteration time is
// the size of the offset either way.
void BM_TimerLateness(benchmark::State& state) {
  const auto delay = std::chrono::milliseconds(state.range(0));
  Vorlan::RelativeTimer timer;
  Handoff handoff;
  double sumUs = 0;
  double earliestUs = 0;
  double latestUs = 0;
  for (auto _ : state) {
    const Clock::time_point due = Clock::now() + delay;
    timer.Schedule("late", [&handoff] { handoff.Put(Clock::now()); }, delay, true, false);
    const double offsetUs = std::chrono::duration<double, std::micro>(handoff.Take() - due).count();
    sumUs += offsetUs;
    earliestUs = std::min(earliestUs, offsetUs);
    latestUs = std::max(latestUs, offsetUs);
    state.SetIterationTime(std::abs(offsetUs) / 1e6);
  }
  state.counters["mean_offset_us"] = sumUs / static_cast<double>(state.iterations());
  state.counters["earliest_us"] = earliestUs;
  state.counters["latest_us"] = latestUs;
}
BENCHMARK(BM_TimerLateness)
    ->Arg(2)
    ->Arg(20)
    ->Iterations(50)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
