#pragma once
// When one output asks its user for a key picture: while a session waits for its first one, so
// as it begins and again while pictures come that it cannot start with, each time as far as the
// process's bound lets it. Pictures dropped to a slow server ask nothing: the output goes on at
// the encoder's next key picture, and the other outputs of that encoder lose nothing for it.
// Not thread-safe: the adapter guards it with the mutex of its queue.
#include <chrono>

#include "key_ask_bound.h"

namespace strevo {

class KeyPictureAsks {
 public:
  using Clock = std::chrono::steady_clock;

  // `bound` is shared with the other outputs of the user's encoder; it outlives this.
  explicit KeyPictureAsks(KeyAskBound& bound) : bound_(bound) {}

  // A session begins: it waits for a key picture.
  void SessionBegins() { awaitingKey_ = true; }
  void SessionEnds() { awaitingKey_ = false; }
  // A picture is queued for the session.
  void Picture(bool key) {
    if (key) awaitingKey_ = false;
  }
  // Whether to ask now; if so the ask is counted against the bound.
  bool Due(Clock::time_point now) { return awaitingKey_ && bound_.TryAsk(now); }

 private:
  KeyAskBound& bound_;
  bool awaitingKey_ = false;
};

}  // namespace strevo
