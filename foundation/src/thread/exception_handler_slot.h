#pragma once
// The exception handler of a pool or timer, and the guarded call of one task through it: what a
// task throws goes to the handler when one is set (std::exception kinds) and is dropped
// otherwise, so no task can end the thread that runs it.
#include <exception>
#include <functional>
#include <mutex>

namespace Vorlan {

class ExceptionHandlerSlot {
 public:
  using Handler = std::function<void(const std::exception&)>;

  void Set(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
  }

  template <typename Task>
  void Call(Task& task) noexcept {
    try {
      task();
    } catch (const std::exception& e) {
      Handle(e);
    } catch (...) {
      // Nothing can describe it to a handler.
    }
  }

 private:
  void Handle(const std::exception& e) noexcept {
    try {
      Handler handler;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        handler = handler_;
      }
      if (handler) handler(e);
    } catch (...) {
      // A failing handler has nobody above it on a worker thread.
    }
  }

  std::mutex mutex_;
  Handler handler_;  // guarded by mutex_
};

}  // namespace Vorlan
