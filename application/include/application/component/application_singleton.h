#pragma once
// The application's handle on single-instance control ("ApplicationSingletonSystem"). Both
// callbacks are set before the subsystem starts and not changed while it runs.
#include <functional>

namespace Vorlan {
namespace Component {

class ApplicationSingleton {
 public:
  // Asked in a later instance whether it is to end (default: it ends).
  virtual void SetOtherInstanceCallback(const std::function<bool()>& callback) = 0;
  // Run in the first instance, on the watcher thread, each time a later instance signals it.
  virtual void SetActivateCallback(const std::function<void()>& callback) = 0;
  virtual ~ApplicationSingleton() = default;
};

}  // namespace Component
}  // namespace Vorlan
