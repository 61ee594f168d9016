#pragma once
// Which live a follower of the live state (an encoder, the front-end controller) is in, from the
// notices that name their live: EVT_LIVE_STARTED when a start is taken and EVT_LIVE_STOPPED when
// one ends, each with the live's generation (newer lives have greater ones). The stop notice is
// asynchronous, so it can arrive after a newer live was taken; it then names an older live than
// the newest started and ends nothing. A follower owns one; its events may come from any thread.
#include <atomic>
#include <cstdint>

#include "foundation/thread/thread_annotations.h"

class LiveGenerations {
 public:
  enum class State { kNone, kLive, kEnded };  // kNone: no notice yet

  // A start was taken: true when it is the newest live heard of, and so runs now.
  bool Started(uint64_t live) EXCLUDES(mutex_);
  // A live ended: true when it was not older than the newest started, so nothing runs now.
  bool Stopped(uint64_t live) EXCLUDES(mutex_);
  // Whatever runs ends (a stop asked for by the user, which names no live).
  void StoppedAll() EXCLUDES(mutex_);

  State Get() const { return state_; }
  bool Live() const { return state_ == State::kLive; }

 private:
  Vorlan::Mutex mutex_;
  uint64_t started_ GUARDED_BY(mutex_) = 0;  // the newest live started
  uint64_t stopped_ GUARDED_BY(mutex_) = 0;  // the newest live ended
  std::atomic<State> state_{State::kNone};    // changed under mutex_ only
};
