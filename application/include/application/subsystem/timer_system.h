#pragma once
// Owns the process-wide relative and absolute timers ("TimerSystem"). An exception that escapes a
// task is logged at error level and the task keeps its plan. Life-cycle operations run on the
// life-cycle thread; the Component::Timer operations from any thread once Initialize has run.
#include <memory>

#include "application/component/timer.h"
#include "application_base/subsystem/subsystem.h"

namespace Vorlan {

class RelativeTimer;
class AbsoluteTimer;

class TimerSystem : public Subsystem, public Component::Timer {
 public:
  TimerSystem();
  ~TimerSystem() override;

  const char* GetName() const override;
  bool Initialize(Configuration& config) override;
  void Uninitialize() override;
  // Drops every task and ends both workers; a task added later starts a new worker.
  void Stop() override;

  // Before Initialize there is no timer: adds are dropped and the absolute forms return false.
  void AddDelayedTask(const std::string& name, const std::function<void()>& task,
                      const std::chrono::nanoseconds& interval,
                      const std::chrono::nanoseconds& firstDelay, bool fixedRate) override;
  void AddTask(const std::string& name, const std::function<void()>& task,
               const std::chrono::nanoseconds& interval, bool once, bool fixedRate) override;
  bool AddAbsoluteTask(const std::string& name, const std::function<void()>& task,
                       struct tm when) override;
  void ModifyTask(const std::string& name, const std::function<void()>& task,
                  const std::chrono::nanoseconds& interval, bool once, bool fixedRate) override;
  bool ModifyAbsoluteTask(const std::string& name, const std::function<void()>& task,
                          struct tm when) override;
  void RemoveTask(const std::string& name) override;
  void RemoveAbsoluteTask(const std::string& name) override;

 private:
  std::unique_ptr<RelativeTimer> relative_;
  std::unique_ptr<AbsoluteTimer> absolute_;  // declared last: destroyed first
};

}  // namespace Vorlan
