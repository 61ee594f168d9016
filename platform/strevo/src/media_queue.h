#pragma once
// The adapter's send queue: units waiting for the worker, bounded in count and bytes. When it is
// full, whole pictures go first, from the oldest up to the next key frame (later pictures would
// refer to the ones dropped), and sound only when no picture is left to drop. Not thread-safe:
// the adapter guards it with its own mutex.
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
  MediaQueue(size_t maxItems, size_t maxBytes) : maxItems_(maxItems), maxBytes_(maxBytes) {}

  // Queues the item, dropping what the rules say to make room. A picture that would refer to a
  // dropped one (any non-key picture until the next key frame) is dropped itself.
  void Push(MediaItem item);
  bool Pop(MediaItem& item);
  // Empties the queue; pictures are taken again from the next key frame.
  void Clear();

  bool Empty() const { return items_.empty(); }
  size_t Size() const { return items_.size(); }
  size_t Bytes() const { return bytes_; }
  std::chrono::steady_clock::time_point OldestQueuedAt() const { return items_.front().queuedAt; }
  uint64_t DroppedPictures() const { return droppedPictures_; }
  uint64_t DroppedSound() const { return droppedSound_; }

 private:
  bool Full(size_t incoming) const;
  bool DropPictures();
  bool DropOldestSound();

  const size_t maxItems_;
  const size_t maxBytes_;
  std::deque<MediaItem> items_;
  size_t bytes_ = 0;
  bool waitKey_ = true;  // no picture is sent before the first key frame
  uint64_t droppedPictures_ = 0;
  uint64_t droppedSound_ = 0;
};

}  // namespace strevo
