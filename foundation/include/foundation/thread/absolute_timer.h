#pragma once
// Named one-shot tasks at a calendar time (a local date and time of day), run one after another
// on the timer's own worker thread ("Timer", or the timer's name + "-Timer"). A far task is
// approached in waits of a tenth of the time left, so a change of the system clock is noticed;
// the last second is waited in one piece. Threads and locks as for RelativeTimer.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace Vorlan {

class TimerImpl;

class AbsoluteTimer {
 public:
  using Callback = std::function<void()>;
  using ExceptionHandler = std::function<void(const std::exception&)>;
  // System time as 100-nanosecond ticks since 1970-01-01 00:00:00 UTC.
  using Clock = std::function<int64_t()>;

  // An empty clock reads the system clock.
  explicit AbsoluteTimer(std::chrono::nanoseconds idleTime = std::chrono::minutes(1),
                         Clock clock = Clock());
  ~AbsoluteTimer();
  AbsoluteTimer(const AbsoluteTimer&) = delete;
  AbsoluteTimer& operator=(const AbsoluteTimer&) = delete;

  // `when` is read as local time and normalised (a day 32 is a day of the next month).
  // False, and nothing added, when it cannot be converted: before 1970 or after the year 3000.
  // A time in the past runs at once.
  bool Schedule(const std::string& name, const Callback& callback, struct tm when);
  // Cancel of the name, then Schedule; a failed conversion leaves the name without tasks.
  bool Reschedule(const std::string& name, const Callback& callback, struct tm when);
  void Cancel(const std::string& name);
  void SetExceptionHandler(ExceptionHandler handler);
  void SetName(const std::string& name);
  void Stop();

  static int64_t SystemTicks();

 private:
  std::shared_ptr<TimerImpl> impl_;
  std::shared_ptr<const Clock> clock_;
};

}  // namespace Vorlan
