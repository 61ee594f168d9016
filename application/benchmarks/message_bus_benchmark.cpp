// Cost of one bus dispatch against a plain std::function call.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "application/application/application.h"
#include "application/subsystem/message_bus_system.h"
#include "application/subsystem/thread_pool_system.h"
#include "foundation/config/memory_configuration.h"

namespace {

using Vorlan::any;

// Baseline for SyncPublish: the handler does the same any_cast and addition on the same two
// values, so the difference in time is what the bus adds.
void PlainFunctionCall(benchmark::State& state) {
  int sink = 0;
  std::function<void(any, any)> handler = [&sink](any a1, any) { sink += Vorlan::any_cast<int>(a1); };
  for (auto _ : state) handler(1, any());
  // Makes the sum observable, so the compiler cannot discard the handler's work as unused.
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(PlainFunctionCall);

void SyncPublish(benchmark::State& state) {
  Vorlan::MessageBusSystem bus;
  int sink = 0;
  // All handlers share the key "3+4", so one Publish runs every one of them.
  for (int i = 0; i < state.range(0); ++i) {
    bus.Subscribe(3, 4, [&sink](any a1, any) { sink += Vorlan::any_cast<int>(a1); });
  }
  for (auto _ : state) bus.Publish(3, 4, 1, any());
  benchmark::DoNotOptimize(sink);
  // Counts handler calls, not publications: 1000 iterations with 16 handlers give 16000 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(SyncPublish)->Arg(1)->Arg(4)->Arg(16);

// One application with a started pool, as the run sequence makes them.
struct AsyncHost {
  AsyncHost() {
    const auto root = std::filesystem::temp_directory_path() / "message_bus_benchmark";
    ::setenv("VORLAN_PLATFORM_ROOT", root.c_str(), 1);
    application = std::make_unique<Vorlan::Application>();
    pool = std::make_shared<Vorlan::ThreadPoolSystem>();
    Vorlan::MemoryConfiguration config;
    pool->Initialize(config);
    application->AddInternalSubsystem(pool);
  }
  ~AsyncHost() {
    pool->Stop();
    pool->Uninitialize();
  }
  std::unique_ptr<Vorlan::Application> application;
  std::shared_ptr<Vorlan::ThreadPoolSystem> pool;
};

void AsyncPublish(benchmark::State& state) {
  // Built on the first call and reused when the library calls this function again with other
  // iteration counts; never deleted, so ~AsyncHost does not run for it.
  static AsyncHost* host = new AsyncHost;  // one per process, like the application
  (void)host;
  Vorlan::MessageBusSystem bus;
  std::atomic<int64_t> handled{0};
  // The worker writes to a local of this function, so returning before the last increment would
  // leave a dangling reference.
  bus.Subscribe(3, 4, [&handled](any, any) { handled.fetch_add(1, std::memory_order_relaxed); });
  int64_t published = 0;
  for (auto _ : state) {
    bus.PublishAsync(3, 4, 1, any());
    ++published;
  }
  // Counted until the last publication has been handled on the worker.
  while (handled.load() < published) std::this_thread::yield();
  // Timing ended with the loop, so the rate covers queuing and leaves out the final wait.
  state.SetItemsProcessed(published);
}
// Iterations and rate follow wall-clock time instead of the publishing thread's CPU time.
BENCHMARK(AsyncPublish)->UseRealTime();

}  // namespace
