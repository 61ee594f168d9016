#pragma once
// Picture buffers used again. A capture's pictures are all of one size, and a block that large
// is mapped afresh by the allocator each time (the video encoder's library keeps it so, to give
// memory back), which costs fresh pages for every picture. A buffer handed out here goes back to
// its pool when its last owner lets go of it, and the pool keeps a few for the next pictures.
// Any thread may take and release buffers; a buffer keeps its pool alive.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/thread/thread_annotations.h"

class FrameBuffers : public std::enable_shared_from_this<FrameBuffers> {
 public:
  // `keep`: how many released buffers wait for the next pictures; more are freed.
  static std::shared_ptr<FrameBuffers> Create(size_t keep);

  // A buffer holding a copy of the bytes.
  std::shared_ptr<std::string> Copy(const uint8_t* data, size_t size);

 private:
  explicit FrameBuffers(size_t keep) : keep_(keep) {}
  void Release(std::string* buffer);

  const size_t keep_;
  Vorlan::Mutex mutex_;
  std::vector<std::unique_ptr<std::string>> spare_ GUARDED_BY(mutex_);
};
