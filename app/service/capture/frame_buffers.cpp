/*
 * Lends byte buffers from a pool: Copy fills a spare or a new one, and the returned pointer's
 * deleter passes it to Release, which keeps or frees it.
 */
#include "service/capture/frame_buffers.h"

#include <utility>

std::shared_ptr<FrameBuffers> FrameBuffers::Create(size_t keep) {
  // The constructor is private, out of reach of make_shared.
  return std::shared_ptr<FrameBuffers>(new FrameBuffers(keep));
}

std::shared_ptr<std::string> FrameBuffers::Copy(const uint8_t* data, size_t size) {
  std::unique_ptr<std::string> buffer;
  {
    Vorlan::MutexLock lock(mutex_);
    if (!spare_.empty()) {
      buffer = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  if (!buffer) buffer = std::make_unique<std::string>();
  buffer->assign(reinterpret_cast<const char*>(data), size);  // keeps a large enough capacity
  return std::shared_ptr<std::string>(buffer.release(),
                                      [pool = shared_from_this()](std::string* released) {
                                        pool->Release(released);
                                      });
}

void FrameBuffers::Release(std::string* buffer) {
  // Declared before the lock and so destroyed after it: a surplus buffer is freed with the mutex
  // released.
  std::unique_ptr<std::string> owned(buffer);
  Vorlan::MutexLock lock(mutex_);
  if (spare_.size() < keep_) spare_.push_back(std::move(owned));
}
