#include "application/application/at_exit.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <vector>

#include "platform/os/library.h"

namespace Vorlan {

namespace {

class AtExitRegistry {
 public:
  void Register(const std::function<void()>& callback, const void* module) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!finished_) callbacks_.push_back({callback, module});
  }

  void Drop(const void* module) {
    std::vector<std::function<void()>> dropped;  // destroyed after the lock is released
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = next_; i < callbacks_.size(); ++i) {
      if (callbacks_[i].module == module && callbacks_[i].callback) {
        dropped.push_back(std::move(callbacks_[i].callback));
        callbacks_[i].callback = nullptr;
      }
    }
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
        callback = callbacks_[next_++].callback;
      }
      if (!callback) continue;
      try {
        callback();
      } catch (...) {
      }
    }
  }

 private:
  struct Entry {
    std::function<void()> callback;
    const void* module;  // load address of the library that registered it
  };
  std::mutex mutex_;
  std::vector<Entry> callbacks_;  // guarded by mutex_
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

void DropAtExitCallbacksOf(const void* addressInLibrary) {
  if (const void* module = Platform::GetModuleBaseOf(addressInLibrary)) Registry().Drop(module);
}

void ExitProcessOrderly(int code) {
  RunAtExitCallbacks();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::quick_exit(code);
}

}  // namespace Vorlan

void ___RegisterAtExitImpl___(const std::function<void()>& callback) {
  // The caller's code tells which library the callback belongs to.
  Vorlan::Registry().Register(callback, Platform::GetModuleBaseOf(__builtin_return_address(0)));
}
