#include "foundation/thread/relative_timer.h"

#include <limits>

#include "timer_impl.h"
#include "foundation/thread/steady_clock.h"

namespace Vorlan {
namespace {

// A time plus a span, held at the ends of the range: a huge delay means "never", not a wrap
// into the past that would run the task at once.
int64_t AddSaturating(int64_t time, int64_t span) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (span > 0 && time > kMax - span) return kMax;
  if (span < 0 && time < kMin - span) return kMin;
  return time + span;
}

// Due times are nanoseconds on the steady clock.
class RelativeTimerTask : public TimerTask {
 public:
  RelativeTimerTask(const std::string& name, const Callback& callback,
                    std::chrono::nanoseconds interval, std::chrono::nanoseconds firstDelay,
                    bool once, bool fixedRate)
      : TimerTask(name, callback, once, fixedRate),
        due_(AddSaturating(SteadyNowNs(), firstDelay.count())),
        interval_(interval) {}

  int64_t GetDueTime() const override { return due_.load(); }
  int64_t Now() const override { return SteadyNowNs(); }

  int64_t ComputeNext() override {
    int64_t next;
    if (!IsFixedRate()) {
      next = AddSaturating(Now(), interval_.count());
    } else if (due_.load() >= Now()) {
      next = AddSaturating(due_.load(), interval_.count());
    } else {
      // Started late: planned from the start of this run.
      next = AddSaturating(Now(), interval_.count());
    }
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
  bool WaitUntil(int64_t now, int64_t due) override {
    return !WakeEvent().WaitFor(std::chrono::nanoseconds(due - now));
  }
};

}  // namespace

RelativeTimer::RelativeTimer(std::chrono::nanoseconds idleTime)
    : impl_(std::make_shared<RelativeTimerImpl>(idleTime)) {}

RelativeTimer::~RelativeTimer() { impl_->Stop(); }

void RelativeTimer::ScheduleAfter(const std::string& name, const Callback& callback,
                                  std::chrono::nanoseconds interval,
                                  std::chrono::nanoseconds firstDelay, bool fixedRate) {
  impl_->AddTask(
      std::make_shared<RelativeTimerTask>(name, callback, interval, firstDelay, false, fixedRate));
}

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
