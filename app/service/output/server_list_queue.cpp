/*
 * Shares one drain among many callers: Add and EndStart set draining_ themselves and answer true
 * just to the caller for whom they did, who then owes a call to Drain. BeginStart records a start
 * either as waiting (startWaits_) or as running (starting_), and Drain clears draining_ once
 * neither a list nor a start is left. The callbacks run with mutex_ released, so they can call
 * back into the queue.
 */
#include "service/output/server_list_queue.h"

#include <exception>
#include <utility>

#include "app_log.h"

bool ServerListQueue::Add(const StreamStartParam& list) {
  Vorlan::MutexLock lock(mutex_);
  if (lists_.size() >= kMaxWaiting) {
    APP_LOG(2, "ServerListQueue::Add") << "too many server lists waiting: the oldest is dropped";
    lists_.pop_front();
  }
  lists_.push_back(list);
  if (draining_ || starting_) return false;
  draining_ = true;
  return true;
}

bool ServerListQueue::BeginStart() {
  Vorlan::MutexLock lock(mutex_);
  if (draining_ || !lists_.empty()) {
    startWaits_ = true;
    return true;
  }
  starting_ = true;
  return false;
}

bool ServerListQueue::EndStart() {
  Vorlan::MutexLock lock(mutex_);
  starting_ = false;
  if (lists_.empty() || draining_) return false;
  draining_ = true;
  return true;
}

void ServerListQueue::CancelStart() {
  Vorlan::MutexLock lock(mutex_);
  startWaits_ = false;
}

bool ServerListQueue::TakeStart() {
  Vorlan::MutexLock lock(mutex_);
  if (!startWaits_ || !lists_.empty()) return false;
  startWaits_ = false;
  return true;
}

void ServerListQueue::Drain(const std::function<void(const StreamStartParam&)>& check,
                            const std::function<void()>& start) {
  for (;;) {
    StreamStartParam list;
    bool listed = false;
    {
      // One lock covers finding nothing and clearing draining_, so a list added right after makes
      // Add answer true instead of being left behind.
      Vorlan::MutexLock lock(mutex_);
      if (!lists_.empty()) {
        list = std::move(lists_.front());
        lists_.pop_front();
        listed = true;
      } else if (!startWaits_) {
        draining_ = false;
        return;
      }
    }
    if (listed) {
      try {
        check(list);
      } catch (const std::exception& e) {
        APP_LOG(3, "ServerListQueue::Drain") << "server check failed: " << e.what();
      }
      continue;
    }
    start();
    // A start that was not taken (the stream type changed meanwhile) waits no more.
    Vorlan::MutexLock lock(mutex_);
    // Lists that came before the start could be taken made TakeStart refuse it, so the request
    // stays for the next round.
    if (lists_.empty()) startWaits_ = false;
  }
}
