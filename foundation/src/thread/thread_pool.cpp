#include "foundation/thread/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "exception_handler_slot.h"
#include "foundation/thread/event.h"
#include "foundation/thread/thread_name.h"

namespace Vorlan {

// Workers hold a reference to the implementation, so a pool destroyed from one of its own
// tasks stays alive until that worker has left its loop.
class ThreadPoolImpl : public std::enable_shared_from_this<ThreadPoolImpl> {
 public:
  using TaskPtr = std::shared_ptr<ThreadPool::Task>;

  ThreadPoolImpl(uint32_t size, bool expansion, uint32_t maxsize, std::chrono::nanoseconds idle)
      : size_(size),
        maxsize_(std::max(maxsize, size)),
        expansion_(expansion || size == 0),
        idle_(idle) {}

  void Enqueue(TaskPtr task);
  void Stop();

  void SetExceptionHandler(ThreadPool::ExceptionHandler handler) {
    handler_.Set(std::move(handler));
  }
  void SetName(const std::string& name) {
    std::lock_guard<std::mutex> lock(queueMutex_);
    name_ = name;
  }
  void SetBlockSize(uint32_t blockSize) { blockSize_.store(blockSize); }

 private:
  enum class Take { kBusy, kEmpty, kTask };

  void StartWorker(bool core);  // queueMutex_ held
  Take TryTake(TaskPtr& task);
  void Worker(bool core, const std::string& threadName);
  bool TryRetire();
  void LeaveAfterError();
  bool RemoveSelf();  // both mutexes held

  std::vector<std::shared_ptr<std::thread>> workers_;  // guarded by queueMutex_ (+ listMutex_)
  std::deque<TaskPtr> queue_;                          // guarded by queueMutex_
  std::mutex listMutex_;   // taken before queueMutex_; only by retiring workers and Stop
  std::mutex queueMutex_;
  std::atomic<bool> stop_{false};  // written under both mutexes
  Event wake_;
  const uint32_t size_;
  const uint32_t maxsize_;
  const bool expansion_;
  const std::chrono::nanoseconds idle_;
  std::string name_;  // guarded by queueMutex_
  std::atomic<uint32_t> blockSize_{1};
  ExceptionHandlerSlot handler_;
};

void ThreadPoolImpl::Enqueue(TaskPtr task) {
  std::unique_lock<std::mutex> lock(queueMutex_);
  if (stop_) {
    lock.unlock();
    task.reset();  // released outside the lock: its destructor may call back into the pool
    return;
  }
  queue_.push_back(std::move(task));
  const size_t n = workers_.size();
  const size_t q = queue_.size();
  const bool wanted = n == 0 || n < size_ || (n < maxsize_ && q > blockSize_.load());
  if (wanted && n < size_) {
    StartWorker(true);
  } else if (wanted && expansion_) {
    StartWorker(false);
  } else {
    wake_.Set();
  }
}

void ThreadPoolImpl::StartWorker(bool core) {
  std::string threadName = name_.empty() ? "ThreadPool-" : name_ + "-ThreadPool-";
  threadName += core ? "core" : "fix";
  auto self = shared_from_this();
  workers_.push_back(std::make_shared<std::thread>(
      [self, core, threadName] { self->Worker(core, threadName); }));
}

ThreadPoolImpl::Take ThreadPoolImpl::TryTake(TaskPtr& task) {
  std::unique_lock<std::mutex> lock(queueMutex_, std::try_to_lock);
  if (!lock.owns_lock()) return stop_ ? Take::kEmpty : Take::kBusy;
  if (queue_.empty()) return Take::kEmpty;
  task = std::move(queue_.front());
  queue_.pop_front();
  return Take::kTask;
}

void ThreadPoolImpl::Worker(bool core, const std::string& threadName) {
  SetCurrentThreadName(threadName);
  try {
    while (!stop_) {
      TaskPtr task;
      switch (TryTake(task)) {
        case Take::kBusy:
          std::this_thread::yield();
          break;
        case Take::kTask:
          handler_.Call(*task);
          break;
        case Take::kEmpty:
          if (wake_.WaitFor(idle_) || core) break;
          if (TryRetire()) return;
          break;
      }
    }
  } catch (...) {
    // Only the pool's own machinery (threads, mutexes) gets here.
    LeaveAfterError();
  }
}

bool ThreadPoolImpl::TryRetire() {
  std::lock(listMutex_, queueMutex_);
  std::lock_guard<std::mutex> list(listMutex_, std::adopt_lock);
  std::lock_guard<std::mutex> queue(queueMutex_, std::adopt_lock);
  if (stop_) return true;  // Stop owns the worker list now and joins this thread
  if (!queue_.empty()) return false;
  return RemoveSelf();
}

void ThreadPoolImpl::LeaveAfterError() {
  try {
    std::lock(listMutex_, queueMutex_);
    std::lock_guard<std::mutex> list(listMutex_, std::adopt_lock);
    std::lock_guard<std::mutex> queue(queueMutex_, std::adopt_lock);
    // A dead entry would still count against size and maxsize and could starve the queue.
    if (!stop_) RemoveSelf();
  } catch (...) {
  }
}

bool ThreadPoolImpl::RemoveSelf() {
  const std::thread::id me = std::this_thread::get_id();
  auto it = std::find_if(workers_.begin(), workers_.end(),
                         [me](const std::shared_ptr<std::thread>& t) { return t->get_id() == me; });
  if (it == workers_.end()) return false;
  (*it)->detach();
  workers_.erase(it);
  return true;
}

void ThreadPoolImpl::Stop() {
  std::vector<std::shared_ptr<std::thread>> workers;
  std::deque<TaskPtr> dropped;
  {
    std::lock(listMutex_, queueMutex_);
    std::lock_guard<std::mutex> list(listMutex_, std::adopt_lock);
    std::lock_guard<std::mutex> queue(queueMutex_, std::adopt_lock);
    stop_ = true;
    wake_.SetAll();
    workers.swap(workers_);
    dropped.swap(queue_);
  }
  // Joining without the locks lets a running task still hand in work (it is dropped) instead
  // of blocking the stop for ever.
  dropped.clear();
  const std::thread::id me = std::this_thread::get_id();
  for (auto& worker : workers) {
    if (!worker->joinable()) continue;
    if (worker->get_id() == me) {
      worker->detach();
    } else {
      worker->join();
    }
  }
  // The broadcast stays set: the stop is final, and a concurrent second Stop must not put a
  // worker that is about to leave back to sleep.
}

ThreadPool::ThreadPool(uint32_t size, bool expansion, uint32_t maxsize,
                       std::chrono::nanoseconds idleTime)
    : impl_(std::make_shared<ThreadPoolImpl>(size, expansion, maxsize, idleTime)) {}

ThreadPool::~ThreadPool() { impl_->Stop(); }

void ThreadPool::Execute(const Task& task) { impl_->Enqueue(std::make_shared<Task>(task)); }
void ThreadPool::ExecuteShared(std::shared_ptr<Task> task) {
  // A missing holder runs as an empty function would (bad_function_call to the handler) instead
  // of taking the worker down.
  if (!task) task = std::make_shared<Task>();
  impl_->Enqueue(std::move(task));
}
void ThreadPool::SetExceptionHandler(ExceptionHandler handler) {
  impl_->SetExceptionHandler(std::move(handler));
}
void ThreadPool::SetName(const std::string& name) { impl_->SetName(name); }
void ThreadPool::SetBlockSize(uint32_t blockSize) { impl_->SetBlockSize(blockSize); }
void ThreadPool::Stop() { impl_->Stop(); }

}  // namespace Vorlan
