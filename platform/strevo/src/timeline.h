#pragma once
// The stamps of one stream URL: every session to the URL stamps from one origin (its first key
// picture ever sent), so a player that stays on the server across a reconnect or a new
// publication never sees time go back. Every unit keeps its own time: one that would step back
// on its track, or that is stamped before its session's first unit, is refused, never
// restamped. A value: the process keeps one per URL (StreamRecords), a session works on its copy.
#include <cstdint>

#include "media_queue.h"

namespace strevo {

class Timeline {
 public:
  // A session begins with `first` (a key picture, or sound when it carries no video). It goes
  // on with this timeline when it can; one long after the last unit (a later live in a process
  // that has run for weeks) starts a timeline of its own: continued, its step from the last
  // unit would read as one back across the wrap of the 32-bit clock, or its stamps would
  // overrun FLV's.
  void BeginSession(const MediaItem& first);
  // The stamp of `item` in ms from the origin, taken as its track's last; false when the item
  // is to be dropped (behind its track's last unit, or before the session's first unit).
  bool Stamp(const MediaItem& item, int64_t& ms);

  bool Empty() const { return !hasOrigin_; }

 private:
  struct Track {
    bool any = false;
    uint32_t pts = 0;   // the last unit sent
    int64_t stamp = 0;  // its stamp, ms from the origin
  };

  bool Continues(const MediaItem& first) const;
  // The step from the track's last unit keeps the time right across the wrap of the 32-bit
  // millisecond clock.
  int64_t StampOf(const MediaItem& item) const;

  bool hasOrigin_ = false;
  uint32_t origin_ = 0;
  Track video_, audio_;
  int64_t sessionStart_ = 0;  // the stamp of the session's first unit
};

}  // namespace strevo
