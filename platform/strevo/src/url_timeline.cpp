#include "url_timeline.h"

namespace strevo {
namespace {

// A session continues its URL's timeline while its stamps stay under this, far from the 31 bits
// an FLV stamp has.
constexpr int64_t kMaxContinuedStampMs = int64_t{1} << 30;
// How far a session's first unit may lie behind the URL's last one and still go on with it: an
// older session of the URL may have sent a later unit of the same source. Further back, the
// step reads as one across the wrap of the 32-bit clock.
constexpr int64_t kMaxStepBackMs = 10000;

bool Continues(const UrlTimeline::Chain& chain, const MediaItem& first) {
  const UrlTimeline::Point& track = first.video ? chain.video : chain.audio;
  const uint32_t fromPts = track.any ? track.pts : chain.origin;
  const int64_t fromStamp = track.any ? track.stamp : 0;
  const int64_t step = static_cast<int32_t>(first.pts - fromPts);
  return step >= -kMaxStepBackMs && fromStamp + step >= 0 && fromStamp + step < kMaxContinuedStampMs;
}

}  // namespace

UrlTimeline::Chain UrlTimeline::Join(const MediaItem& first) {
  Platform::MutexLock lock(mutex_);
  if (!begun_ || !Continues(chain_, first)) {
    const uint64_t generation = chain_.generation + 1;
    chain_ = Chain{};
    chain_.generation = generation;
    chain_.origin = first.pts;
    begun_ = true;
  }
  return chain_;
}

void UrlTimeline::Advance(uint64_t generation, bool video, const Point& point) {
  Platform::MutexLock lock(mutex_);
  if (generation != chain_.generation) return;
  Point& last = video ? chain_.video : chain_.audio;
  if (!last.any || point.stamp > last.stamp) last = point;
}

}  // namespace strevo
