#pragma once
// The audio encoder's track of 44100 Hz stereo 16-bit sound: where the next AAC frame's stamp
// lies, how much of the sound that comes late for time the track already holds to drop, and how
// much silence to add while the source is quiet. Times are media-clock milliseconds (PTSHelper),
// held on a 64-bit line so that arithmetic across the 32-bit clock's wrap stays right; a step of
// the clock reads as the shorter way round, so a jump of more than 24.8 days reads as a step back.
// The track starts at the encoder's start and never pauses; its head never goes back but for
// such a jump. Used on the encode thread alone; not thread-safe.
#include <cstddef>
#include <cstdint>

#include "service/encode/media_clock_line.h"

class AudioTimeline {
 public:
  explicit AudioTimeline(uint32_t start);

  // bytes of PCM whose sound ended at `arrival` join the `waiting` bytes already accumulated.
  // Returns how many of its first bytes to drop: sound for time the track already holds, so the
  // track's head never goes back and it never holds more sound than time went by.
  size_t Append(size_t bytes, uint32_t arrival, size_t waiting);

  // How many bytes of silence bring the track up to `now` when the source has been quiet long
  // enough; 0 while it is not. At most a second's worth: over a longer gap the track's head moves
  // to now and the stamps skip the gap.
  size_t SilenceDue(uint32_t now, size_t waiting);

  // The stamp of the next frame of `samples` (all channels) and the start of the one after it.
  uint32_t Next(unsigned long samples);

 private:
  MediaClockLine clock_;
  double head_ = 0;            // stamp of the first accumulated byte
  bool quiet_ = false;         // the source is quiet: silence goes on up to now
  double filled_ms_ = 0;       // silence a backlog of the source may still answer for
  double backlog_until_ = 0;   // the latest arrival of that backlog
  bool stamped_ = false;
  int64_t last_ = 0;
};
