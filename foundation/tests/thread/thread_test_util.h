#pragma once
// Small synchronisation helpers for the thread tests. Every wait is bounded, so a broken pool or
// timer fails a test instead of hanging it.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/thread/thread_name.h"

namespace Vorlan {
namespace testing_util {

constexpr std::chrono::seconds kLong{10};

class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit = kLong) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts tasks per worker thread: a fresh worker starts again at 1.
inline int NextTaskOfThisWorker() {
  thread_local int count = 0;
  return ++count;
}

// The runs of one callback: when each started, and on which thread.
class Runs {
 public:
  using Clock = std::chrono::steady_clock;

  void Add() {
    std::lock_guard<std::mutex> lock(mutex_);
    times_.push_back(Clock::now());
    threads_.push_back(GetCurrentThreadName());
    taskOfWorker_.push_back(NextTaskOfThisWorker());
    cv_.notify_all();
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_.size();
  }
  // True once at least `count` runs happened within `limit`.
  bool WaitFor(size_t count, std::chrono::milliseconds limit = kLong) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return times_.size() >= count; });
  }
  std::vector<Clock::time_point> Times() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_;
  }
  std::string Thread(size_t run) {
    std::lock_guard<std::mutex> lock(mutex_);
    return run < threads_.size() ? threads_[run] : std::string();
  }
  int TaskOfWorker(size_t run) {
    std::lock_guard<std::mutex> lock(mutex_);
    return run < taskOfWorker_.size() ? taskOfWorker_[run] : 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> times_;
  std::vector<std::string> threads_;
  std::vector<int> taskOfWorker_;
};

}  // namespace testing_util
}  // namespace Vorlan
