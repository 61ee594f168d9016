/*
 * Runs callbacks after an interval, once or repeatedly, on the steady clock, so setting the system
 * time does not move them. Schedule and ScheduleAfter wrap the callback in a task that holds its
 * own due time; ComputeNext moves that time on, and WaitUntil sleeps the whole remaining distance
 * in one piece.
 */
#include "foundation/thread/relative_timer.h"

#include "relative_timer_impl.h"
#include "timer_impl.h"
#include "foundation/thread/steady_clock.h"

namespace Vorlan {
namespace {

// Due times are nanoseconds on the steady clock.
class RelativeTimerTask : public TimerTask {
 public:
  // The first delay counts from here, the moment of scheduling.
  RelativeTimerTask(const std::string& name, const Callback& callback,
                    std::chrono::nanoseconds interval, std::chrono::nanoseconds firstDelay,
                    bool once, bool fixedRate)
      : TimerTask(name, callback, once, fixedRate),
        due_(AddSaturating(SteadyNowNs(), firstDelay.count())),
        interval_(interval) {}

  int64_t GetDueTime() const override { return due_.load(); }
  int64_t Now() const override { return SteadyNowNs(); }

  // With due 100, now 103 and interval 50 the next run is at 153; a fixed-rate task planned at 100
  // or earlier gets 150. Load and store are separate steps, so one caller at a time is expected.
  int64_t ComputeNext() override {
    const int64_t next = NextRelativeDue(due_.load(), Now(), interval_.count(), IsFixedRate());
    due_.store(next);
    return next;
  }

 private:
  std::atomic<int64_t> due_;
  const std::chrono::nanoseconds interval_;
};

class RelativeTimerImpl : public TimerImpl {
 public:
  using TimerImpl::TimerImpl;

 protected:
  // True means the time ran out, false that the event woke the wait early. A due time already past
  // only polls the event.
  bool WaitUntil(int64_t now, int64_t due) override {
    return !WakeEvent().WaitFor(std::chrono::nanoseconds(due - now));
  }
};

}  // namespace

RelativeTimer::RelativeTimer(std::chrono::nanoseconds idleTime)
    : impl_(std::make_shared<RelativeTimerImpl>(idleTime)) {}

RelativeTimer::~RelativeTimer() { impl_->Stop(); }

// Always periodic; the first delay affects the first run alone.
void RelativeTimer::ScheduleAfter(const std::string& name, const Callback& callback,
                                  std::chrono::nanoseconds interval,
                                  std::chrono::nanoseconds firstDelay, bool fixedRate) {
  impl_->AddTask(
      std::make_shared<RelativeTimerTask>(name, callback, interval, firstDelay, false, fixedRate));
}

// The first run comes one full interval from now, so with once set the interval is a plain delay.
void RelativeTimer::Schedule(const std::string& name, const Callback& callback,
                             std::chrono::nanoseconds interval, bool once, bool fixedRate) {
  impl_->AddTask(
      std::make_shared<RelativeTimerTask>(name, callback, interval, interval, once, fixedRate));
}

void RelativeTimer::Reschedule(const std::string& name, const Callback& callback,
                               std::chrono::nanoseconds interval, bool once, bool fixedRate) {
  Cancel(name);
  Schedule(name, callback, interval, once, fixedRate);
}

void RelativeTimer::Cancel(const std::string& name) { impl_->Cancel(name); }
void RelativeTimer::SetExceptionHandler(ExceptionHandler handler) {
  impl_->SetExceptionHandler(std::move(handler));
}
void RelativeTimer::SetName(const std::string& name) { impl_->SetName(name); }
void RelativeTimer::Stop() { impl_->Stop(); }

}  // namespace Vorlan
