#pragma once
// The adapter's send queue: units waiting for the worker, bounded in time, count and bytes.
// Pictures go first, whole, from the oldest up to the next queued key frame (later pictures
// would refer to the ones dropped): when the oldest queued picture has waited longer than the
// time bound, or when the count or byte bound is reached. Sound is never dropped for time, and
// for the other bounds only when no picture is left to drop. Not thread-safe: the adapter
// guards it with its own mutex.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace strevo {

struct MediaItem {
  bool video = false;
  bool key = false;      // an IDR picture
  uint32_t pts = 0;      // milliseconds
  std::vector<uint8_t> data;       // Annex B picture without parameter sets, or one AAC frame
  std::vector<uint8_t> paramSets;  // key pictures: the SPS and PPS in force, Annex B
  std::chrono::steady_clock::time_point queuedAt;
  size_t Bytes() const { return data.size() + paramSets.size(); }
};

class MediaQueue {
 public:
  MediaQueue(size_t maxItems, size_t maxBytes, std::chrono::steady_clock::duration maxDelay)
      : maxItems_(maxItems), maxBytes_(maxBytes), maxDelay_(maxDelay) {}

  // Queues the item (its queuedAt is taken as the time now), dropping what the bounds say. A
  // picture that would refer to a dropped one (any non-key picture until the next key frame) is
  // dropped itself. True when this push dropped pictures and left none to go on from: the
  // stream waits for the source's next key frame.
  bool Push(MediaItem item);
  bool Pop(MediaItem& item);
  // Empties the queue; pictures are taken again from the next key frame.
  void Clear();
  // The time bound from the next push on.
  void SetMaxDelay(std::chrono::steady_clock::duration maxDelay) { maxDelay_ = maxDelay; }

  bool Empty() const { return items_.empty(); }
  size_t Size() const { return items_.size(); }
  size_t Bytes() const { return bytes_; }
  std::chrono::steady_clock::time_point OldestQueuedAt() const { return items_.front().queuedAt; }
  // Pictures lost to the bounds, with those that waited for a key frame after such a loss; not
  // those before the first key frame of a session, which nothing was lost for.
  uint64_t DroppedPictures() const { return droppedPictures_; }
  uint64_t DroppedSound() const { return droppedSound_; }

 private:
  enum class Gate { kOpen, kFirstKey, kKeyAfterDrop };

  bool Full(size_t incoming) const;
  bool Late(std::chrono::steady_clock::time_point now) const;
  bool DropPictures();
  bool DropOldestSound();

  const size_t maxItems_;
  const size_t maxBytes_;
  std::chrono::steady_clock::duration maxDelay_;
  std::deque<MediaItem> items_;
  size_t bytes_ = 0;
  Gate gate_ = Gate::kFirstKey;  // no picture is sent before the first key frame
  uint64_t droppedPictures_ = 0;
  uint64_t droppedSound_ = 0;
};

}  // namespace strevo
