#pragma once
// The timeline of one stream URL, shared by every session to it: all stamp from one origin (the
// first key picture ever sent to the URL), and each unit sent moves the URL's last point on, so a
// session that begins, also while an older one to the URL still sends, goes on from the last unit
// any of them sent, and a player that stays on the server across a reconnect or a new
// publication never sees time go back. A session long after the last unit (a later live in a
// process that has run for weeks) begins a chain of its own; units of sessions on an older chain
// then move nothing. Thread-safe; held by the process (StreamRecords) and by its sessions.
#include <cstdint>

#include "platform/os/thread_annotations.h"
#include "media_queue.h"

namespace strevo {

class UrlTimeline {
 public:
  struct Point {
    bool any = false;
    uint32_t pts = 0;   // a unit's own time
    int64_t stamp = 0;  // its stamp, ms from the origin
  };
  // One origin and the last points of its tracks.
  struct Chain {
    uint64_t generation = 0;
    uint32_t origin = 0;
    Point video, audio;
  };

  // A session begins with `first` (a key picture, or sound when it carries no video): the chain
  // it stamps on, the URL's own when `first` can go on with it, else a new one from `first`.
  Chain Join(const MediaItem& first);
  // A session on `generation` sent a unit of the track at `point`.
  void Advance(uint64_t generation, bool video, const Point& point);

 private:
  Platform::Mutex mutex_;
  bool begun_ GUARDED_BY(mutex_) = false;
  Chain chain_ GUARDED_BY(mutex_);
};

}  // namespace strevo
