#pragma once
// The timer engine: named tasks ordered by due time, run one after another on one worker thread
// that starts with the first task and ends after an idle period without tasks. No timer lock is
// held while a callback runs, so callbacks may add, cancel and stop on their own timer.
// Owned through shared_ptr: the worker keeps the engine alive until it has left its loop.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "exception_handler_slot.h"
#include "foundation/thread/event.h"
#include "timer_task.h"

namespace Vorlan {

class TimerImpl : public std::enable_shared_from_this<TimerImpl> {
 public:
  using ExceptionHandler = std::function<void(const std::exception&)>;

  explicit TimerImpl(std::chrono::nanoseconds idleTime) : idle_(idleTime) {}
  // Owners call Stop first: the worker calls WaitUntil, which a destroyed derived part lacks.
  virtual ~TimerImpl();
  TimerImpl(const TimerImpl&) = delete;
  TimerImpl& operator=(const TimerImpl&) = delete;

  void AddTask(const std::shared_ptr<TimerTask>& task);
  // Cancels and removes every task of the name; a running callback completes.
  void Cancel(const std::string& name);
  // Ends the worker and drops every task; the timer can be used again afterwards.
  void Stop();
  void SetName(const std::string& name);
  void SetExceptionHandler(ExceptionHandler handler);

 protected:
  // Waits from `now` towards `due` (the tasks' clock units): true when the due time has come,
  // false when the worker must look at its tasks again.
  virtual bool WaitUntil(int64_t now, int64_t due) = 0;
  Event& WakeEvent() { return wake_; }

 private:
  virtual void Run(uint64_t generation, const std::string& threadName);

  bool IsCurrent(uint64_t generation) const {
    return running_.load() && generation_.load() == generation;
  }
  void StartThread();
  std::shared_ptr<TimerTask> PeekFirst();
  bool TryExitIdle(uint64_t generation);
  void RunTask(const std::shared_ptr<TimerTask>& task);
  void CallCallback(const TimerTask& task);
  void Reschedule(const std::shared_ptr<TimerTask>& task);
  void RemoveTask(const std::shared_ptr<TimerTask>& task);

  std::atomic<bool> running_{false};
  // Bumped for every worker started: a worker that is no longer the current one leaves.
  std::atomic<uint64_t> generation_{0};
  std::mutex threadMutex_;  // taken before tasksMutex_
  int stopsInProgress_ = 0;  // guarded by threadMutex_
  std::multimap<std::string, std::shared_ptr<TimerTask>> byName_;  // guarded by tasksMutex_
  std::mutex tasksMutex_;
  std::multimap<int64_t, std::shared_ptr<TimerTask>> byDue_;  // guarded by tasksMutex_
  Event wake_;
  std::thread worker_;  // guarded by threadMutex_
  const std::chrono::nanoseconds idle_;
  std::string name_;  // guarded by threadMutex_
  ExceptionHandlerSlot handler_;
};

}  // namespace Vorlan
