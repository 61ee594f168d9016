/*
 * Turns 32-bit pts values into 64-bit stamps that carry on the URL's timeline; Begin must come
 * first, and after End every unit is refused.
 */
#include "session_stamps.h"

#include <utility>

namespace strevo {

void SessionStamps::Begin(std::shared_ptr<UrlTimeline> timeline, const MediaItem& first) {
  timeline_ = std::move(timeline);
  chain_ = timeline_->Join(first);
  start_ = StampOf(first);
  videoBegun_ = false;
}

int64_t SessionStamps::StampOf(const MediaItem& item) const {
  const UrlTimeline::Point& track = item.video ? chain_.video : chain_.audio;
  // The signed difference survives the wrap: a last pts of 4294967290 and a next of 4 give a step
  // of 10.
  return track.any ? track.stamp + static_cast<int32_t>(item.pts - track.pts)
                   : static_cast<int32_t>(item.pts - chain_.origin);
}

bool SessionStamps::Stamp(const MediaItem& item, int64_t& ms) {
  if (!timeline_) return false;
  ms = StampOf(item);
  UrlTimeline::Point& track = item.video ? chain_.video : chain_.audio;
  // An equal stamp passes; a refused unit leaves its track as it was.
  if (ms < start_ || (track.any && ms < track.stamp)) return false;
  // A picture after a refused key picture would refer to one the server never had.
  if (item.video && !videoBegun_ && !item.key) return false;
  if (item.video) videoBegun_ = true;
  track = {true, item.pts, ms};
  timeline_->Advance(chain_.generation, item.video, track);
  return true;
}

}  // namespace strevo
