/*
 * Turns the wrapping 32-bit times of units into 64-bit stamps counted from one origin.
 * BeginSession keeps or restarts the state and sets the lowest stamp the session may send. Only
 * Stamp moves a track's last point, so the first unit has to pass through it as well.
 */
#include "timeline.h"

namespace strevo {
namespace {

// A session continues its URL's timeline while its stamps stay under this, far from the 31 bits
// an FLV stamp has.
constexpr int64_t kMaxContinuedStampMs = int64_t{1} << 30;

}  // namespace

void Timeline::BeginSession(const MediaItem& first) {
  if (hasOrigin_ && !Continues(first)) *this = Timeline{};
  if (!hasOrigin_) {
    hasOrigin_ = true;
    origin_ = first.pts;
  }
  sessionStart_ = StampOf(first);
}

bool Timeline::Stamp(const MediaItem& item, int64_t& ms) {
  ms = StampOf(item);
  Track& track = item.video ? video_ : audio_;
  if (ms < sessionStart_ || (track.any && ms < track.stamp)) return false;
  track = {true, item.pts, ms};
  return true;
}

bool Timeline::Continues(const MediaItem& first) const {
  const Track& track = first.video ? video_ : audio_;
  const uint32_t fromPts = track.any ? track.pts : origin_;
  const int64_t fromStamp = track.any ? track.stamp : 0;
  const int64_t step = static_cast<int32_t>(first.pts - fromPts);
  return step >= 0 && fromStamp + step < kMaxContinuedStampMs;
}

int64_t Timeline::StampOf(const MediaItem& item) const {
  const Track& track = item.video ? video_ : audio_;
  // The signed cast takes the short way round the clock: after pts 4294967256 stamped 960, pts
  // 1000 is a step of 1040 and gets 2000.
  return track.any ? track.stamp + static_cast<int32_t>(item.pts - track.pts)
                   : static_cast<int32_t>(item.pts - origin_);
}

}  // namespace strevo
