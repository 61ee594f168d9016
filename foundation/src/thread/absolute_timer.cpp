/*
 * Runs callbacks once at a calendar time. Schedule turns a local time into 100-nanosecond ticks
 * since 1970 and adds a task; WaitUntil then approaches the due time in shrinking sleeps, so that
 * a changed system clock is noticed on the way. A clock passed in must count in the same ticks.
 */
#include "foundation/thread/absolute_timer.h"

#include "absolute_timer_impl.h"
#include "timer_impl.h"

namespace Vorlan {
namespace {

// 3000-12-31 23:59:59 UTC, the end of the calendar range the timer accepts.
constexpr int64_t kLastSecond = 32535215999LL;

// Shares ownership of the clock, so a task can still read it after the timer object is gone.
class AbsoluteTimerTask : public TimerTask {
 public:
  AbsoluteTimerTask(const std::string& name, const Callback& callback, int64_t due,
                    std::shared_ptr<const AbsoluteTimer::Clock> clock)
      : TimerTask(name, callback, true, false), due_(due), clock_(std::move(clock)) {}

  int64_t GetDueTime() const override { return due_; }
  int64_t ComputeNext() override { return due_; }
  int64_t Now() const override { return (*clock_)(); }

 private:
  const int64_t due_;
  const std::shared_ptr<const AbsoluteTimer::Clock> clock_;
};

class AbsoluteTimerImpl : public TimerImpl {
 public:
  using TimerImpl::TimerImpl;

 protected:
  bool WaitUntil(int64_t now, int64_t due) override {
    const AbsoluteWaitStep step = NextAbsoluteWait(due - now);
    // With 50 seconds left this sleeps 5 and returns false, so the caller must look at the clock
    // again; with half a second left it sleeps that and returns true unless woken.
    const bool timedOut = !WakeEvent().WaitFor(std::chrono::nanoseconds(step.sleepTicks * 100));
    return step.dueAfterSleep && timedOut;
  }
};

}  // namespace

int64_t AbsoluteTimer::SystemTicks() {
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, kTicksPerSecond>>;
  return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

AbsoluteTimer::AbsoluteTimer(std::chrono::nanoseconds idleTime, Clock clock)
    : impl_(std::make_shared<AbsoluteTimerImpl>(idleTime)),
      clock_(std::make_shared<const Clock>(clock ? std::move(clock) : Clock(&SystemTicks))) {}

AbsoluteTimer::~AbsoluteTimer() { impl_->Stop(); }

bool AbsoluteTimer::Schedule(const std::string& name, const Callback& callback, struct tm when) {
  // Reads the fields as local time and normalizes them, 32 January becoming 1 February, on this
  // function's own copy.
  const std::time_t seconds = std::mktime(&when);
  if (seconds == static_cast<std::time_t>(-1) || seconds < 0 || seconds > kLastSecond) {
    return false;
  }
  impl_->AddTask(std::make_shared<AbsoluteTimerTask>(
      name, callback, static_cast<int64_t>(seconds) * kTicksPerSecond, clock_));
  return true;
}

// The old task is cancelled first and stays cancelled even when the new time is rejected.
bool AbsoluteTimer::Reschedule(const std::string& name, const Callback& callback,
                               struct tm when) {
  Cancel(name);
  return Schedule(name, callback, when);
}

void AbsoluteTimer::Cancel(const std::string& name) { impl_->Cancel(name); }
void AbsoluteTimer::SetExceptionHandler(ExceptionHandler handler) {
  impl_->SetExceptionHandler(std::move(handler));
}
void AbsoluteTimer::SetName(const std::string& name) { impl_->SetName(name); }
void AbsoluteTimer::Stop() { impl_->Stop(); }

}  // namespace Vorlan
