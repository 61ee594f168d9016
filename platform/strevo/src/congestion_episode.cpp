/*
 * Folds a run of dropped pictures into one episode, which opens at the first drop and is closed by
 * a tick once the quiet time has passed.
 */
#include "congestion_episode.h"

#include <utility>

namespace strevo {

void CongestionEpisode::NoteDrop(Clock::time_point now, Clock::duration waited, uint64_t droppedBefore) {
  lastDropAt_ = now;
  if (congested_) return;
  congested_ = true;
  toTell_ = true;
  since_ = now;
  droppedBeforeEpisode_ = droppedBefore;
  queuedMs_ = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
}

CongestionEpisode::News CongestionEpisode::Take(bool tick, Clock::time_point now, uint64_t droppedTotal) {
  News news;
  news.began = std::exchange(toTell_, false);
  news.queuedMs = queuedMs_;
  if (!tick) return news;
  news.dropped = droppedTotal - droppedTold_;
  droppedTold_ = droppedTotal;
  if (congested_ && now - lastDropAt_ >= quiet_) {
    congested_ = false;
    news.ended = true;
    // The count excludes drops made before the episode: 10 dropped earlier and 25 in total now
    // give 15.
    news.episodeDropped = droppedTotal - droppedBeforeEpisode_;
    news.lasted = lastDropAt_ - since_;
  }
  return news;
}

}  // namespace strevo
