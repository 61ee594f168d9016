#include "service/encode/audio_timeline.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kBytesPerMs = 44100 * 2 * 2 / 1000.0;
constexpr size_t kSampleFrameBytes = 2 * 2;
// PCM arriving further than this from where the running stamps expect it starts a new timeline
// (a switch of source, sound that came faster than its own pace).
constexpr double kResyncMs = 200;
// A source that has brought nothing for this long past the end of the track is taken as quiet:
// the track goes on with silence until sound comes again. Above the captures' ordinary jitter.
constexpr double kQuietMs = 120;
// How long after the first sound that ends a silence its backlog may still arrive.
constexpr double kBacklogMs = 100;
// The most silence one step brings. A longer gap is time the encode thread did not run (the
// machine slept, the process was stopped), which the clock counts all the same; filled at once it
// would be a burst as large as the gap (an hour is 605 MiB and 155,000 frames).
constexpr double kMaxFillMs = 1000;

size_t BytesOf(double ms) {
  if (ms <= 0) return 0;
  return static_cast<size_t>(ms * kBytesPerMs) / kSampleFrameBytes * kSampleFrameBytes;
}

}  // namespace

AudioTimeline::AudioTimeline(uint32_t start) : head_(static_cast<double>(clock_.Unwrap(start))) {}

size_t AudioTimeline::Append(size_t bytes, uint32_t arrival, size_t waiting) {
  const double end = static_cast<double>(clock_.Unwrap(arrival));
  double start = end - static_cast<double>(bytes) / kBytesPerMs;
  const double track_end = head_ + static_cast<double>(waiting) / kBytesPerMs;
  if (quiet_) {
    // A capture that resumes delivers what it missed at once, all of it arriving now; that
    // backlog is sound for the time the silence already covers.
    quiet_ = false;
    backlog_until_ = end + kBacklogMs;
  }
  if (end > backlog_until_) filled_ms_ = 0;
  const double behind = track_end - start;
  double drop = 0;
  if (behind > 0) {
    drop = std::min(behind, filled_ms_);
    // Without silence to answer for, a little overlap is the capture's jitter and is kept.
    if (behind - drop > kResyncMs) drop = behind;
  }
  const size_t late = std::min(bytes, BytesOf(drop));
  const double late_ms = static_cast<double>(late) / kBytesPerMs;
  filled_ms_ = std::max(0.0, filled_ms_ - late_ms);
  start += late_ms;
  // Sound far past the track's end (a source that came back on its own time) starts anew.
  if (start - track_end > kResyncMs) head_ = start - static_cast<double>(waiting) / kBytesPerMs;
  return late;
}

size_t AudioTimeline::SilenceDue(uint32_t now, size_t waiting) {
  const double waiting_ms = static_cast<double>(waiting) / kBytesPerMs;
  const double at = static_cast<double>(clock_.Unwrap(now));
  const double behind = at - (head_ + waiting_ms);
  // The track is never ahead of the clock by more than the jitter it keeps, so a track far ahead
  // is a jump past the 32-bit clock's reach (24.8 days) read as a step back.
  if (behind > kMaxFillMs || behind < -kMaxFillMs) {
    // The gap shows in the stamps, as it does in the video's; the part of a frame waiting goes
    // along to just before now. Sound that comes late for the skipped time is dropped against it
    // as against silence.
    head_ = at - waiting_ms;
    if (behind > 0) {
      filled_ms_ += behind;
    } else {
      stamped_ = false;  // back on the line, but on as 32-bit stamps
    }
    quiet_ = true;
    return 0;
  }
  if (!quiet_ && behind <= kQuietMs) return 0;
  quiet_ = true;
  const size_t bytes = BytesOf(behind);
  filled_ms_ += static_cast<double>(bytes) / kBytesPerMs;
  return bytes;
}

uint32_t AudioTimeline::Next(unsigned long samples) {
  int64_t pts = std::llround(head_);
  if (stamped_ && pts <= last_) pts = last_ + 1;  // stamps never go back
  head_ += static_cast<double>(samples) * 2 / kBytesPerMs;
  last_ = pts;
  stamped_ = true;
  return static_cast<uint32_t>(pts);
}
