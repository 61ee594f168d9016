#include "application/application/at_exit.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <vector>

namespace Vorlan {

namespace {

class AtExitRegistry {
 public:
  void Register(const std::function<void()>& callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!finished_) callbacks_.push_back(callback);
  }

  void Run() {
    for (;;) {
      std::function<void()> callback;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (next_ >= callbacks_.size()) {
          finished_ = true;
          callbacks_.clear();
          return;
        }
        callback = callbacks_[next_++];
      }
      if (!callback) continue;
      try {
        callback();
      } catch (...) {
      }
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> callbacks_;  // guarded by mutex_
  size_t next_ = 0;                                // guarded by mutex_
  bool finished_ = false;                          // guarded by mutex_
};

// Never destroyed, so a late registration finds it alive.
AtExitRegistry& Registry() {
  static AtExitRegistry* registry = new AtExitRegistry;
  return *registry;
}

// Built among the first statics, so torn down among the last: after the statics built later.
struct StartupStatics {
  StartupStatics() {
    std::setlocale(LC_CTYPE, "");
    Registry();
  }
  ~StartupStatics() { RunAtExitCallbacks(); }
};
__attribute__((init_priority(101))) StartupStatics g_startupStatics;

}  // namespace

void RunAtExitCallbacks() { Registry().Run(); }

void ExitProcessOrderly(int code) {
  RunAtExitCallbacks();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::quick_exit(code);
}

}  // namespace Vorlan

void ___RegisterAtExitImpl___(const std::function<void()>& callback) {
  Vorlan::Registry().Register(callback);
}
