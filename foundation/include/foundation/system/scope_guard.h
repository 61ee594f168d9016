#pragma once
// Runs a clean-up action when the scope is left, on the normal path and while an exception
// unwinds it. There is no dismiss: the action always runs. A stack object of one thread.
#include <functional>
#include <utility>

namespace Vorlan {

class ScopeGuard {
 public:
  explicit ScopeGuard(std::function<void()> action) : action_(std::move(action)) {}
  ~ScopeGuard() {
    // The action must not throw: it runs inside a destructor.
    if (action_) action_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  std::function<void()> action_;
};

}  // namespace Vorlan
