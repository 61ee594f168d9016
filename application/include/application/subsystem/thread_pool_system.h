#pragma once
// Owns the process-wide thread pool ("ThreadPoolSystem"), sized from `threadpool.*`, which runs
// every asynchronous bus publication and any task a component hands in. An exception that
// escapes a task is logged at error level and the worker goes on. Life-cycle operations run on
// the life-cycle thread; Execute and ExecuteTask from any thread.
#include <atomic>
#include <memory>

#include "application/component/thread_pool.h"
#include "application_base/subsystem/subsystem.h"

namespace Vorlan {

class ThreadPool;

class ThreadPoolSystem : public Subsystem, public Component::ThreadPool {
 public:
  ThreadPoolSystem();
  ~ThreadPoolSystem() override;

  const char* GetName() const override;
  bool Initialize(Configuration& config) override;
  void Uninitialize() override;
  // The pool is finished for good: queued tasks are dropped and later ones never run.
  void Stop() override;

  // Outside the pool's running span (before Initialize, after Stop) a task is dropped.
  void ExecuteTask(const std::shared_ptr<std::function<void()>>& task) override;
  void Execute(const std::function<void()>& task) override;

  // Whether a task handed in now will run.
  bool IsRunning() const { return running_.load(std::memory_order_acquire); }

 private:
  std::unique_ptr<Vorlan::ThreadPool> pool_;
  std::atomic<bool> running_{false};
};

}  // namespace Vorlan
