#include "media_queue.h"

#include <utility>

namespace strevo {

bool MediaQueue::Full(size_t incoming) const {
  if (items_.empty()) return false;  // one oversized unit still goes through
  return items_.size() + 1 > maxItems_ || bytes_ + incoming > maxBytes_;
}

bool MediaQueue::Late(std::chrono::steady_clock::time_point now) const {
  for (const MediaItem& queued : items_) {
    if (queued.video) return now - queued.queuedAt > maxDelay_;
  }
  return false;
}

bool MediaQueue::Push(MediaItem item) {
  const Gate before = gate_;
  const auto waitsAfterDrop = [&] { return gate_ == Gate::kKeyAfterDrop && before != Gate::kKeyAfterDrop; };
  while (Late(item.queuedAt) && DropPictures()) {
  }
  if (item.video) {
    if (item.key) {
      gate_ = Gate::kOpen;
    } else if (gate_ != Gate::kOpen) {
      if (gate_ == Gate::kKeyAfterDrop) ++droppedPictures_;
      return waitsAfterDrop();
    }
  }
  while (Full(item.Bytes())) {
    if (DropPictures()) {
      if (item.video && !item.key && gate_ != Gate::kOpen) {
        ++droppedPictures_;
        return waitsAfterDrop();
      }
      continue;
    }
    if (!DropOldestSound()) break;
  }
  // Making room may have dropped every queued picture and closed the gate; a key frame queued
  // now opens it again for the pictures that follow it.
  if (item.video && item.key) gate_ = Gate::kOpen;
  bytes_ += item.Bytes();
  items_.push_back(std::move(item));
  return waitsAfterDrop();
}

bool MediaQueue::DropPictures() {
  auto it = items_.begin();
  while (it != items_.end() && !it->video) ++it;
  if (it == items_.end()) return false;
  bool first = true;
  while (it != items_.end()) {
    if (!it->video) {
      ++it;
      continue;
    }
    if (it->key && !first) return true;  // the stream goes on from this key frame
    first = false;
    bytes_ -= it->Bytes();
    ++droppedPictures_;
    it = items_.erase(it);
  }
  gate_ = Gate::kKeyAfterDrop;  // no key frame queued: later pictures wait for the next one
  return true;
}

bool MediaQueue::DropOldestSound() {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->video) continue;
    bytes_ -= it->Bytes();
    ++droppedSound_;
    items_.erase(it);
    return true;
  }
  return false;
}

bool MediaQueue::Pop(MediaItem& item) {
  if (items_.empty()) return false;
  item = std::move(items_.front());
  items_.pop_front();
  bytes_ -= item.Bytes();
  return true;
}

void MediaQueue::Clear() {
  items_.clear();
  bytes_ = 0;
  gate_ = Gate::kFirstKey;
}

}  // namespace strevo
