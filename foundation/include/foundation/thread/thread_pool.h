#pragma once
// A pool of worker threads started on demand: `size` core workers that live until the pool stops
// and, with expansion, extra workers (up to `maxsize` in all) that start while tasks pile up and
// retire after an idle period (one minute unless given). Tasks run once each, possibly out of
// order and concurrently. Any thread may hand in tasks, the pool's own tasks included; no pool
// lock is held while a task runs. After `Stop` no task runs again.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace Vorlan {

class ThreadPoolImpl;

class ThreadPool {
 public:
  using Task = std::function<void()>;
  using ExceptionHandler = std::function<void(const std::exception&)>;

  // No thread starts here. maxsize is raised to size; size 0 forces expansion on.
  ThreadPool(uint32_t size, bool expansion, uint32_t maxsize,
             std::chrono::nanoseconds idleTime = std::chrono::minutes(1));
  // Stops the pool as `Stop` does. Safe from one of the pool's own tasks.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Copies the function into a new shared task and queues it.
  void Execute(const Task& task);
  // Queues this very holder; the function is not copied. A null holder runs as an empty
  // function (std::bad_function_call to the handler).
  void ExecuteShared(std::shared_ptr<Task> task);
  // Receives what a task throws (std::exception kinds); without one, the exception is dropped.
  // Either way the worker goes on with its next task.
  void SetExceptionHandler(ExceptionHandler handler);
  // Prefix of the names of workers started afterwards: name + "-ThreadPool-core" / "-fix".
  void SetName(const std::string& name);
  // Queue length that must be exceeded before an extra worker is started (1 by default).
  void SetBlockSize(uint32_t blockSize);
  // Ends every worker (running tasks finish first) and drops the queued tasks, for good.
  // Tasks handed in afterwards are dropped at once.
  void Stop();

 private:
  std::shared_ptr<ThreadPoolImpl> impl_;
};

}  // namespace Vorlan
