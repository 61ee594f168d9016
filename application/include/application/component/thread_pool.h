#pragma once
// The process-wide thread pool's interface ("ThreadPoolSystem"). Tasks run on pool workers; an
// exception derived from std::exception is logged and the worker goes on. Callable from any
// thread between the subsystem's Initialize and Uninitialize.
#include <functional>
#include <memory>

namespace Vorlan {
namespace Component {

class ThreadPool {
 public:
  virtual ~ThreadPool() = default;
  // Queues the caller's holder itself.
  virtual void ExecuteTask(const std::shared_ptr<std::function<void()>>& task) = 0;
  // Queues a copy of the function.
  virtual void Execute(const std::function<void()>& task) = 0;
};

}  // namespace Component
}  // namespace Vorlan
