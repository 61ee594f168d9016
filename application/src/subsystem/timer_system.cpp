/*
 * Offers named timer tasks on two separate timers: a relative one for intervals and delays, and an
 * absolute one for a given calendar time. Initialize creates both, and every other call is
 * forwarded to the timer it concerns. Before Initialize, relative calls do nothing and absolute
 * ones that return a result give false.
 */
#include "application/subsystem/timer_system.h"

#include <exception>

#include "application_base/log/log_line.h"
#include "foundation/thread/absolute_timer.h"
#include "foundation/thread/relative_timer.h"

namespace Vorlan {

TimerSystem::TimerSystem() = default;
TimerSystem::~TimerSystem() = default;

const char* TimerSystem::GetName() const { return "TimerSystem"; }

bool TimerSystem::Initialize(Configuration&) {
  relative_ = std::make_unique<RelativeTimer>();
  relative_->SetName("TimerSystem-relative");
  absolute_ = std::make_unique<AbsoluteTimer>();
  absolute_->SetName("TimerSystem-absolute");
  // Both handlers send a task's exception to the log, each with its timer's name so that the
  // source can be told apart.
  relative_->SetExceptionHandler([](const std::exception& e) {
    VORLAN_LOG(3, "Vorlan::TimerSystem::Initialize") << "TimerSystem-relative exception:" << e.what();
  });
  absolute_->SetExceptionHandler([](const std::exception& e) {
    VORLAN_LOG(3, "Vorlan::TimerSystem::Initialize") << "TimerSystem-absolute exception:" << e.what();
  });
  return true;
}

// The timers stay in place after shutdown, so the null checks still pass. They go away with this
// object or when Initialize replaces them.
void TimerSystem::Uninitialize() {}

// Stops each timer on its own check, so the call also works if Initialize never ran.
void TimerSystem::Stop() {
  if (relative_) relative_->Stop();
  if (absolute_) absolute_->Stop();
}

void TimerSystem::AddDelayedTask(const std::string& name, const std::function<void()>& task,
                                 const std::chrono::nanoseconds& interval,
                                 const std::chrono::nanoseconds& firstDelay, bool fixedRate) {
  if (relative_) relative_->ScheduleAfter(name, task, interval, firstDelay, fixedRate);
}

void TimerSystem::AddTask(const std::string& name, const std::function<void()>& task,
                          const std::chrono::nanoseconds& interval, bool once, bool fixedRate) {
  if (relative_) relative_->Schedule(name, task, interval, once, fixedRate);
}

bool TimerSystem::AddAbsoluteTask(const std::string& name, const std::function<void()>& task,
                                  struct tm when) {
  // False means either that there is no timer yet or that the timer refused the task; callers
  // cannot tell the two apart.
  return absolute_ && absolute_->Schedule(name, task, when);
}

void TimerSystem::ModifyTask(const std::string& name, const std::function<void()>& task,
                             const std::chrono::nanoseconds& interval, bool once, bool fixedRate) {
  if (relative_) relative_->Reschedule(name, task, interval, once, fixedRate);
}

bool TimerSystem::ModifyAbsoluteTask(const std::string& name, const std::function<void()>& task,
                                     struct tm when) {
  return absolute_ && absolute_->Reschedule(name, task, when);
}

// Reaches only the relative timer. Tasks of both kinds may carry the same name, and an absolute
// one has to be removed with RemoveAbsoluteTask.
void TimerSystem::RemoveTask(const std::string& name) {
  if (relative_) relative_->Cancel(name);
}

void TimerSystem::RemoveAbsoluteTask(const std::string& name) {
  if (absolute_) absolute_->Cancel(name);
}

}  // namespace Vorlan
