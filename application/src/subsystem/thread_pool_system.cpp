/*
 * Owns the application's thread pool, built from the threadpool.* configuration keys, and passes
 * tasks on to it. The pool exists from Initialize to Uninitialize, and tasks handed in outside
 * that span are dropped without an error. running_ is raised once the pool is fully set up and
 * lowered before it is stopped or destroyed.
 */
#include "application/subsystem/thread_pool_system.h"

#include <exception>
#include <thread>

#include "application_base/log/log_line.h"
#include "foundation/config/configuration.h"
#include "foundation/thread/thread_pool.h"

namespace Vorlan {

ThreadPoolSystem::ThreadPoolSystem() = default;
ThreadPoolSystem::~ThreadPoolSystem() = default;

const char* ThreadPoolSystem::GetName() const { return "ThreadPoolSystem"; }

bool ThreadPoolSystem::Initialize(Configuration& config) {
  const unsigned size = config.GetUInt("threadpool.size", 1);
  const bool expansion = config.GetBool("threadpool.expansion", true);
  // Without any keys the pool has size 1 and may expand up to the number of hardware threads.
  const unsigned maxSize = config.GetUInt("threadpool.maxsize", std::thread::hardware_concurrency());
  running_.store(false, std::memory_order_release);
  pool_ = std::make_unique<Vorlan::ThreadPool>(size, expansion, maxSize);
  if (config.Has("threadpool.blocksize")) {
    pool_->SetBlockSize(config.GetUInt("threadpool.blocksize", 1));
  }
  pool_->SetName("ThreadPoolSystem");
  pool_->SetExceptionHandler([](const std::exception& e) {
    VORLAN_LOG(3, "Vorlan::ThreadPoolSystem::Initialize") << "ThreadPoolSystem exception:" << e.what();
  });
  // The release store comes last, so a thread that reads true with acquire order also sees the
  // finished pool.
  running_.store(true, std::memory_order_release);
  return true;
}

void ThreadPoolSystem::Stop() {
  running_.store(false, std::memory_order_release);
  // Stops the pool but keeps the object, which Uninitialize destroys.
  if (pool_) pool_->Stop();
}

void ThreadPoolSystem::Uninitialize() {
  running_.store(false, std::memory_order_release);
  pool_.reset();
}

void ThreadPoolSystem::ExecuteTask(const std::shared_ptr<std::function<void()>>& task) {
  if (pool_) pool_->ExecuteShared(task);
}

void ThreadPoolSystem::Execute(const std::function<void()>& task) {
  if (pool_) pool_->Execute(task);
}

}  // namespace Vorlan
