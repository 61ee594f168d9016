#include "platform/os/thread_annotations.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

namespace Platform {
namespace {

using namespace std::chrono_literals;

// Generous bound for "happens at once" on a loaded machine.
constexpr auto kPrompt = 10s;

// Whether another thread can take the mutex now.
bool FreeElsewhere(Mutex& mutex) {
  return std::async(std::launch::async, [&mutex] {
           if (!mutex.try_lock()) return false;
           mutex.unlock();
           return true;
         }).get();
}

TEST(UniqueMutexLock, LetsGoWhileWaitingAndHoldsAgainAfter) {
  Mutex mutex;
  std::condition_variable_any signal;
  bool ready = false;
  std::promise<void> waiting;
  std::promise<void> release;
  auto waiter = std::async(std::launch::async, [&] {
    UniqueMutexLock lock(mutex);
    waiting.set_value();
    signal.wait(lock, [&] { return ready; });
    release.get_future().wait();  // still held after the wait
  });
  waiting.get_future().wait();
  {
    MutexLock lock(mutex);  // free while the waiter waits
    ready = true;
  }
  signal.notify_one();
  bool held = false;
  for (auto until = std::chrono::steady_clock::now() + kPrompt;
       !held && std::chrono::steady_clock::now() < until;)
    held = !FreeElsewhere(mutex);
  EXPECT_TRUE(held);
  release.set_value();
  ASSERT_EQ(waiter.wait_for(kPrompt), std::future_status::ready);
  EXPECT_TRUE(FreeElsewhere(mutex));
}

TEST(UniqueMutexLock, LetGoEarlyIsNotReleasedAgainAtScopeEnd) {
  Mutex mutex;
  std::promise<void> taken;
  std::promise<void> release;
  std::future<void> holder;
  {
    UniqueMutexLock lock(mutex);
    lock.unlock();
    holder = std::async(std::launch::async, [&] {
      MutexLock other(mutex);
      taken.set_value();
      release.get_future().wait();
    });
    taken.get_future().wait();
  }
  // The other thread's hold survives the end of the first lock's scope.
  EXPECT_FALSE(FreeElsewhere(mutex));
  release.set_value();
  holder.wait();
  EXPECT_TRUE(FreeElsewhere(mutex));
}

}  // namespace
}  // namespace Platform
