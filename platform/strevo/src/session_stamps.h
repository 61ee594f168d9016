#pragma once
// The stamps of one session, on its URL's timeline: every unit keeps its own time, in ms from the
// timeline's origin; one that would step back on its track (behind the URL's last unit when the
// session began, or the session's own last), or that is stamped before the session's first
// unit, is refused (the caller drops it), never restamped; so is a picture before the session's
// first key picture stamped. Each unit stamped moves the URL's
// timeline on. Owned by the adapter and used on its
// worker only.
#include <cstdint>
#include <memory>

#include "media_queue.h"
#include "url_timeline.h"

namespace strevo {

class SessionStamps {
 public:
  // The session begins with `first` on `timeline`, which it holds until End.
  void Begin(std::shared_ptr<UrlTimeline> timeline, const MediaItem& first);
  void End() { timeline_.reset(); }
  // The stamp of `item`, taken as its track's last; false when the item is to be dropped.
  bool Stamp(const MediaItem& item, int64_t& ms);

 private:
  // The step from the track's last unit keeps the time right across the wrap of the 32-bit
  // millisecond clock.
  int64_t StampOf(const MediaItem& item) const;

  std::shared_ptr<UrlTimeline> timeline_;
  UrlTimeline::Chain chain_;  // as the session last knew it, its own units included
  int64_t start_ = 0;         // the stamp of the session's first unit
  bool videoBegun_ = false;   // a key picture of the session was stamped
};

}  // namespace strevo
