#pragma once
// The process-wide timers' interface ("TimerSystem"): named relative tasks (periodic or one-shot,
// fixed delay or fixed rate) and named calendar tasks, each kind with its own names. Names are not
// unique; removing a name removes every task of it. Callable from any thread; the tasks of one
// timer run one after another on its worker thread.
#include <chrono>
#include <ctime>
#include <functional>
#include <string>

namespace Vorlan {
namespace Component {

class Timer {
 public:
  // Periodic; first run after `firstDelay`, then every `interval`.
  virtual void AddDelayedTask(const std::string& name, const std::function<void()>& task,
                              const std::chrono::nanoseconds& interval,
                              const std::chrono::nanoseconds& firstDelay, bool fixedRate) = 0;
  // First run one interval from now; with `once` it runs that one time.
  virtual void AddTask(const std::string& name, const std::function<void()>& task,
                       const std::chrono::nanoseconds& interval, bool once, bool fixedRate) = 0;
  // One run at the local calendar time; false (nothing added) when it cannot be converted.
  virtual bool AddAbsoluteTask(const std::string& name, const std::function<void()>& task,
                               struct tm when) = 0;
  virtual void ModifyTask(const std::string& name, const std::function<void()>& task,
                          const std::chrono::nanoseconds& interval, bool once, bool fixedRate) = 0;
  virtual bool ModifyAbsoluteTask(const std::string& name, const std::function<void()>& task,
                                  struct tm when) = 0;
  virtual void RemoveTask(const std::string& name) = 0;
  virtual void RemoveAbsoluteTask(const std::string& name) = 0;
  virtual ~Timer() = default;
};

}  // namespace Component
}  // namespace Vorlan
