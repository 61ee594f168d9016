#pragma once
// Base of every timer task. The worker and the cancelling threads share a task.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace Vorlan {

class TimerTask {
 public:
  using Callback = std::function<void()>;

  TimerTask(const std::string& name, const Callback& callback, bool once, bool fixedRate)
      : once_(once), fixedRate_(fixedRate), name_(name), callback_(callback) {}
  TimerTask(const TimerTask&) = delete;
  TimerTask& operator=(const TimerTask&) = delete;
  virtual ~TimerTask() = default;

  // Times are counts in the task's own clock units.
  virtual int64_t GetDueTime() const = 0;
  // Plans the run after the current one; called by the timer with its tasks lock held.
  virtual int64_t ComputeNext() = 0;
  virtual int64_t Now() const = 0;

  bool IsOnce() const { return once_; }
  bool IsFixedRate() const { return fixedRate_; }
  bool IsActive() const { return active_.load(); }
  void Deactivate() { active_.store(false); }
  const std::string& GetName() const { return name_; }
  const Callback& GetCallback() const { return callback_; }

 private:
  const bool once_;
  const bool fixedRate_;
  std::atomic<bool> active_{true};
  const std::string name_;
  const Callback callback_;
};

}  // namespace Vorlan
