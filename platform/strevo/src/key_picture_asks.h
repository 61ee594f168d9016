#pragma once
// When one output takes pictures and asks its user for a key picture. A session begins with a
// key picture handed over at least `hold` after it began: what joins the stream at its start (a
// relay that the server starts at the publish, a player, a segmenter) is there by then, and a
// server hands a late joiner pictures only from the next key picture. Until it has one, the
// session takes no picture and asks, from its hold's end on, once and then again each `again`
// while it still waits, each time as far as the process's bound lets it. Pictures dropped to a
// slow server ask nothing: the output goes on at the encoder's next key picture, and the other
// outputs of that encoder lose nothing for it.
// Not thread-safe: the adapter guards it with the mutex of its queue.
#include <chrono>

#include "key_ask_bound.h"

namespace strevo {

class KeyPictureAsks {
 public:
  using Clock = std::chrono::steady_clock;

  // `bound` is shared with the other outputs of the user's encoder; it outlives this.
  KeyPictureAsks(KeyAskBound& bound, Clock::duration hold, Clock::duration again)
      : bound_(bound), hold_(hold), again_(again) {}

  // A session begins at `now`: it waits for a key picture.
  void SessionBegins(Clock::time_point now) {
    awaitingKey_ = true;
    asked_ = false;
    opensAt_ = now + hold_;
  }
  void SessionEnds() { awaitingKey_ = false; }
  // A picture handed over at `at`: whether the session takes it.
  bool Picture(bool key, Clock::time_point at) {
    if (awaitingKey_ && key && at >= opensAt_) awaitingKey_ = false;
    return !awaitingKey_;
  }
  // Whether to ask now; if so the ask is counted against the bound.
  bool Due(Clock::time_point now) {
    if (!awaitingKey_ || now < opensAt_ || (asked_ && now - lastAsk_ < again_)) return false;
    if (!bound_.TryAsk(now)) return false;
    asked_ = true;
    lastAsk_ = now;
    return true;
  }
  // While the session waits: when it asks next at the earliest.
  Clock::time_point NextLook() const { return asked_ ? lastAsk_ + again_ : opensAt_; }
  bool Waiting() const { return awaitingKey_; }

 private:
  KeyAskBound& bound_;
  const Clock::duration hold_;
  const Clock::duration again_;
  bool awaitingKey_ = false;
  bool asked_ = false;  // this session has asked
  Clock::time_point opensAt_;
  Clock::time_point lastAsk_;
};

}  // namespace strevo
