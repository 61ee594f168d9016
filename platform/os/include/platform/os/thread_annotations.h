#pragma once
// Lock annotations that clang checks (-Wthread-safety) and other compilers ignore, and the mutex
// types they apply to: std::mutex carries no annotations, so a member that a lock guards is
// declared with a Platform::Mutex and GUARDED_BY it, and a function that needs the lock held says
// REQUIRES. Platform::MutexLock holds a Platform::Mutex for its scope; Platform::UniqueMutexLock
// also serves std::condition_variable_any waits. Header only, at the bottom of the tree: the
// platform libraries and every layer above them share it (the framework as Vorlan::Mutex).
#include <mutex>

#if defined(__clang__)
#define VORLAN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VORLAN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VORLAN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VORLAN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VORLAN_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VORLAN_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VORLAN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VORLAN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VORLAN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VORLAN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VORLAN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VORLAN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VORLAN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VORLAN_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VORLAN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace Platform {

// A std::mutex the analysis knows.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

// Holds a Mutex from construction to destruction.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// Holds a Mutex for its scope and may let go of it and take it again, as
// std::condition_variable_any::wait does (lock and unlock are its BasicLockable operations).
class SCOPED_CAPABILITY UniqueMutexLock {
 public:
  explicit UniqueMutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~UniqueMutexLock() RELEASE() {
    if (held_) mutex_.unlock();
  }
  UniqueMutexLock(const UniqueMutexLock&) = delete;
  UniqueMutexLock& operator=(const UniqueMutexLock&) = delete;
  void lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mutex_.unlock();
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

}  // namespace Platform
