#include "foundation/thread/event.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>

namespace Vorlan {

class EventImpl {
 public:
  void Set() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
    wake_.notify_one();
  }

  void SetAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    broadcast_ = true;
    wake_.notify_all();
  }

  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
    broadcast_ = false;
  }

  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!signalled_ && !broadcast_) wake_.wait(lock);
    signalled_ = false;
  }

  bool WaitFor(int64_t limitMs) {
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(mutex_);
    const Clock::time_point start = Clock::now();
    if (ConsumeSignal()) return true;
    // A negative limit is a poll rather than a wait that never ends.
    if (limitMs < 0) limitMs = 0;
    int64_t allowanceMs = limitMs;
    for (;;) {
      if (broadcast_) {
        signalled_ = false;
        return true;
      }
      // Long limits sleep in slices so no deadline arithmetic can overflow.
      wake_.wait_for(lock, std::chrono::milliseconds(std::min(allowanceMs, kMaxSliceMs)));
      // A signal that arrived while the timed-out sleep re-took the lock still counts.
      if (ConsumeSignal()) return true;
      if (broadcast_) continue;
      const int64_t elapsedNs =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
      const int64_t elapsedMs = elapsedNs / 1000000;
      if (elapsedMs >= limitMs) return false;
      allowanceMs = limitMs - elapsedMs;
    }
  }

 private:
  static constexpr int64_t kMaxSliceMs = 24LL * 3600 * 1000;

  bool ConsumeSignal() {
    if (!signalled_) return false;
    signalled_ = false;
    return true;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool signalled_ = false;  // guarded by mutex_
  bool broadcast_ = false;  // guarded by mutex_
};

namespace {

// Multiplies a count into milliseconds, saturating instead of wrapping.
int64_t ToMilliseconds(int64_t count, int64_t factor) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (count > kMax / factor) return kMax;
  if (count < -(kMax / factor)) return -kMax;
  return count * factor;
}

}  // namespace

Event::Event() : impl_(new EventImpl) {}
Event::~Event() = default;

void Event::Set() { impl_->Set(); }
void Event::SetAll() { impl_->SetAll(); }
void Event::Reset() { impl_->Reset(); }
void Event::Wait() { impl_->Wait(); }

bool Event::WaitFor(std::chrono::minutes limit) {
  return impl_->WaitFor(ToMilliseconds(limit.count(), 60000));
}

bool Event::WaitFor(std::chrono::seconds limit) {
  return impl_->WaitFor(ToMilliseconds(limit.count(), 1000));
}

bool Event::WaitFor(std::chrono::nanoseconds limit) {
  return impl_->WaitFor(limit.count() / 1000000);
}

}  // namespace Vorlan
