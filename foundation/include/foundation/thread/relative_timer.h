#pragma once
// Named tasks on intervals of the steady clock, run one after another on the timer's own worker
// thread ("Timer", or the timer's name + "-Timer"). The worker starts with the first task and
// ends after an idle period (one minute unless given). Periodic tasks run at a fixed delay
// (the interval counts from the end of each run) or at a fixed rate (planned as each run starts).
// Any thread may schedule and cancel, the timer's own callbacks included; no timer lock is held
// while a callback runs. Names need not be unique: Cancel removes every task of a name.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace Vorlan {

class TimerImpl;

class RelativeTimer {
 public:
  using Callback = std::function<void()>;
  using ExceptionHandler = std::function<void(const std::exception&)>;

  explicit RelativeTimer(std::chrono::nanoseconds idleTime = std::chrono::minutes(1));
  // Stops the timer; safe from one of its own callbacks.
  ~RelativeTimer();
  RelativeTimer(const RelativeTimer&) = delete;
  RelativeTimer& operator=(const RelativeTimer&) = delete;

  // A periodic task whose first run comes after `firstDelay`, then every `interval`.
  void ScheduleAfter(const std::string& name, const Callback& callback,
                     std::chrono::nanoseconds interval, std::chrono::nanoseconds firstDelay,
                     bool fixedRate);
  // A task whose first run comes one interval from now; with `once` that is its only run.
  void Schedule(const std::string& name, const Callback& callback,
                std::chrono::nanoseconds interval, bool once, bool fixedRate);
  // Cancel of the name, then Schedule.
  void Reschedule(const std::string& name, const Callback& callback,
                  std::chrono::nanoseconds interval, bool once, bool fixedRate);
  void Cancel(const std::string& name);
  // Receives what callbacks throw (std::exception kinds); without one, the exception is
  // dropped. Either way the task keeps its plan and the worker goes on.
  void SetExceptionHandler(ExceptionHandler handler);
  // The worker started next is named after it.
  void SetName(const std::string& name);
  // Ends the worker and drops every task; tasks added afterwards run on a new worker.
  void Stop();

 private:
  std::shared_ptr<TimerImpl> impl_;
};

}  // namespace Vorlan
