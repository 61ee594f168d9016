#pragma once
// One output's congestion episode: from a picture dropped to the send queue's bounds until a
// few seconds without one. The data calls note the drops, the worker takes what is to be told
// (the episode's beginning once, the pictures dropped since the last tick, its end). Not
// thread-safe: the adapter guards it with the mutex of its queue.
#include <chrono>
#include <cstdint>

namespace strevo {

class CongestionEpisode {
 public:
  using Clock = std::chrono::steady_clock;

  struct News {
    bool began = false;
    int queuedMs = 0;             // how long the oldest unit had waited when it began
    uint64_t dropped = 0;         // with a tick: pictures dropped since the last tick
    bool ended = false;           // with a tick: the episode is over
    uint64_t episodeDropped = 0;  // then: pictures it dropped
    Clock::duration lasted{};     // from its first drop to its last
  };

  explicit CongestionEpisode(Clock::duration quiet) : quiet_(quiet) {}

  // A push dropped pictures at `now`; the oldest unit had waited `waited`, and `droppedBefore`
  // pictures had been dropped before the push.
  void NoteDrop(Clock::time_point now, Clock::duration waited, uint64_t droppedBefore);
  // What is to be told, once each; `droppedTotal` counts every picture dropped so far.
  News Take(bool tick, Clock::time_point now, uint64_t droppedTotal);

 private:
  const Clock::duration quiet_;
  bool congested_ = false;
  bool toTell_ = false;
  int queuedMs_ = 0;
  Clock::time_point since_, lastDropAt_;
  uint64_t droppedBeforeEpisode_ = 0;
  uint64_t droppedTold_ = 0;
};

}  // namespace strevo
