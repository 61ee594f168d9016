/*
 * Runs timer tasks in due order on a worker thread that is started on demand. Adding a task files
 * it by due time and by name, wakes the worker and starts one if none is running; the worker then
 * repeats peek, wait and run until it is stopped, replaced or idle. Two locks split the state: one
 * covers the worker thread with its start and stop, the other the two task maps, and where both
 * are held the thread lock is taken first. Removing a task takes it out of both maps, while a
 * reschedule moves it within the due-time map alone.
 */
#include "timer_impl.h"

#include <vector>

#include "foundation/thread/thread_name.h"

namespace Vorlan {

TimerImpl::~TimerImpl() {
  // Nothing to join here: owners stop the timer, and a worker that still runs holds a reference.
  if (worker_.joinable()) worker_.detach();
}

void TimerImpl::SetName(const std::string& name) {
  std::lock_guard<std::mutex> lock(threadMutex_);
  name_ = name;
}

void TimerImpl::SetExceptionHandler(ExceptionHandler handler) {
  handler_.Set(std::move(handler));
}

void TimerImpl::AddTask(const std::shared_ptr<TimerTask>& task) {
  {
    std::lock_guard<std::mutex> lock(tasksMutex_);
    byDue_.emplace(task->GetDueTime(), task);
    byName_.emplace(task->GetName(), task);
  }
  wake_.Set();
  StartThread();
}

void TimerImpl::StartThread() {
  std::lock_guard<std::mutex> lock(threadMutex_);
  // A stop in progress drops every task, this one included; starting a worker would only race it.
  if (stopsInProgress_ > 0 || running_.load()) return;
  running_.store(true);
  wake_.Reset();
  // fetch_add returns the old value, so the first worker gets 1 and the counter already equals it
  // when that thread first checks IsCurrent.
  const uint64_t generation = generation_.fetch_add(1) + 1;
  const std::string threadName = name_.empty() ? "Timer" : name_ + "-Timer";
  auto self = shared_from_this();
  worker_ = std::thread([self, generation, threadName] { self->Run(generation, threadName); });
}

void TimerImpl::Run(uint64_t generation, const std::string& threadName) {
  SetCurrentThreadName(threadName);
  while (IsCurrent(generation)) {
    std::shared_ptr<TimerTask> task = PeekFirst();
    if (!task) {
      if (wake_.WaitFor(idle_)) continue;
      if (TryExitIdle(generation)) return;
      continue;
    }
    const int64_t now = task->Now();
    const int64_t due = task->GetDueTime();
    if (now < due && !WaitUntil(now, due)) continue;
    // Checked again because a stop may have come during the wait.
    if (!IsCurrent(generation)) return;
    RunTask(task);
  }
}

std::shared_ptr<TimerTask> TimerImpl::PeekFirst() {
  std::lock_guard<std::mutex> lock(tasksMutex_);
  if (byDue_.empty()) return nullptr;
  return byDue_.begin()->second;
}

bool TimerImpl::TryExitIdle(uint64_t generation) {
  std::unique_lock<std::mutex> threadLock(threadMutex_, std::try_to_lock);
  if (!threadLock.owns_lock()) return false;
  // A stop (which joins this thread) or a newer worker owns the state now.
  if (!IsCurrent(generation)) return true;
  std::lock_guard<std::mutex> tasksLock(tasksMutex_);
  // A task may have arrived since PeekFirst. One filed before this check keeps the worker alive;
  // one filed later waits in StartThread for the thread lock, then sees running_ false and starts
  // a new worker. No task is stranded between the two.
  if (!byDue_.empty()) return false;
  running_.store(false);
  if (worker_.joinable()) worker_.detach();
  worker_ = std::thread();
  return true;
}

void TimerImpl::RunTask(const std::shared_ptr<TimerTask>& task) {
  // Cancel deactivates before it removes, so a task peeked in between is skipped here and left for
  // Cancel to take out.
  if (!task->IsActive()) return;
  if (task->IsOnce()) {
    RemoveTask(task);
    CallCallback(*task);
  } else if (task->IsFixedRate()) {
    Reschedule(task);
    CallCallback(*task);
  } else {
    CallCallback(*task);
    Reschedule(task);
  }
}

void TimerImpl::CallCallback(const TimerTask& task) {
  const TimerTask::Callback& callback = task.GetCallback();
  if (callback) handler_.Call(callback);
}

void TimerImpl::Reschedule(const std::shared_ptr<TimerTask>& task) {
  std::lock_guard<std::mutex> lock(tasksMutex_);
  // The old due time is the map key, so the entry must be found before ComputeNext plans another.
  // If the callback cancelled the task or stopped the timer, nothing matches and the task is not
  // filed again.
  auto range = byDue_.equal_range(task->GetDueTime());
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second != task) continue;
    byDue_.erase(it);
    const int64_t next = task->ComputeNext();
    byDue_.emplace(next, task);
    return;
  }
}

void TimerImpl::RemoveTask(const std::shared_ptr<TimerTask>& task) {
  std::lock_guard<std::mutex> lock(tasksMutex_);
  auto due = byDue_.equal_range(task->GetDueTime());
  for (auto it = due.first; it != due.second; ++it) {
    if (it->second == task) {
      byDue_.erase(it);
      break;
    }
  }
  auto named = byName_.equal_range(task->GetName());
  for (auto it = named.first; it != named.second; ++it) {
    if (it->second == task) {
      byName_.erase(it);
      break;
    }
  }
}

void TimerImpl::Cancel(const std::string& name) {
  std::vector<std::shared_ptr<TimerTask>> tasks;
  {
    std::lock_guard<std::mutex> lock(tasksMutex_);
    auto range = byName_.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) tasks.push_back(it->second);
  }
  for (const auto& task : tasks) {
    task->Deactivate();
    RemoveTask(task);
  }
}

void TimerImpl::Stop() {
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(threadMutex_);
    // A count rather than a flag: with two overlapping stops it reaches 2, and the first to finish
    // leaves 1, which still keeps AddTask from starting a worker.
    ++stopsInProgress_;
    running_.store(false);
    worker = std::move(worker_);
  }
  // Joined without the thread lock, so a callback that adds a task cannot hold the stop up.
  wake_.Set();
  if (worker.joinable()) {
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();  // stopped from one of its own callbacks
    } else {
      worker.join();
    }
  }
  std::multimap<std::string, std::shared_ptr<TimerTask>> byName;
  std::multimap<int64_t, std::shared_ptr<TimerTask>> byDue;
  {
    std::lock_guard<std::mutex> threadLock(threadMutex_);
    std::lock_guard<std::mutex> tasksLock(tasksMutex_);
    byName.swap(byName_);
    byDue.swap(byDue_);
    --stopsInProgress_;
  }
  // Tasks are released outside the locks: a callback's captures may call back into the timer.
}

}  // namespace Vorlan
