/*
 * Keeps the state in step with the newest live started and ended, whatever order their notices
 * arrive in.
 */
#include "bus/live_generations.h"

bool LiveGenerations::Started(uint64_t live) {
  Vorlan::MutexLock lock(mutex_);
  // Once live 5 has ended, a late start of 5 is refused.
  if (live <= stopped_ || live < started_) return false;
  started_ = live;
  state_ = State::kLive;
  return true;
}

bool LiveGenerations::Stopped(uint64_t live) {
  Vorlan::MutexLock lock(mutex_);
  if (live < started_) return false;
  if (live > stopped_) stopped_ = live;
  state_ = State::kEnded;
  return true;
}

void LiveGenerations::StoppedAll() {
  Vorlan::MutexLock lock(mutex_);
  if (started_ > stopped_) stopped_ = started_;
  state_ = State::kEnded;
}
