#pragma once
// When one output asks its user for a key picture: as its session begins, and again (at most
// every 100 ms) while pictures come that the session cannot start with. Not thread-safe: the
// adapter guards it with the mutex of its queue.
#include <chrono>

namespace strevo {

class KeyPictureAsks {
 public:
  using Clock = std::chrono::steady_clock;

  // A session begins: it waits for a key picture, asked for at once.
  void SessionBegins();
  // A picture is queued at `now` while a session stands.
  void Picture(bool key, Clock::time_point now);
  // Whether the worker is to ask now; taken once.
  bool TakeWanted();
  // The user was asked at `now`.
  void Asked(Clock::time_point now) { lastAsk_ = now; }
  bool Wanted() const { return wanted_; }

 private:
  bool awaitingKey_ = false;  // the session has had no key picture yet
  bool wanted_ = false;
  Clock::time_point lastAsk_;
};

}  // namespace strevo
