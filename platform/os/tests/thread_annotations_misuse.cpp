// Lock misuse that the analysis must report: built only by the check in check_misuse.cmake,
// which expects one diagnostic per function below. Each function touches its own member, so each
// diagnostic names what it came from.
#include "platform/os/thread_annotations.h"

class Counter {
 public:
  void WriteUnlocked() { written_ = 1; }
  int ReadUnlocked() { return read_; }
  void CallUnlocked() { Bump(); }
  void WriteAfterUnlock() {
    Platform::UniqueMutexLock lock(mutex_);
    lock.unlock();
    released_ = 1;
  }
  void CallWhileHeld() {
    Platform::MutexLock lock(mutex_);
    Take();
  }
  void KeepHeld() { mutex_.lock(); }

 private:
  void Bump() REQUIRES(mutex_) { ++bumped_; }
  void Take() EXCLUDES(mutex_) {}

  Platform::Mutex mutex_;
  int written_ GUARDED_BY(mutex_) = 0;
  int read_ GUARDED_BY(mutex_) = 0;
  int bumped_ GUARDED_BY(mutex_) = 0;
  int released_ GUARDED_BY(mutex_) = 0;
};
