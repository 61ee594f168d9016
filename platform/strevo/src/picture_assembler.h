#pragma once
// Joins the Annex B units a producer hands over into whole pictures for the send queue: units
// of one pts are one picture, which is complete at its marked end or when the next one begins
// (another pts, or a slice that starts a picture). Key pictures carry the parameter sets in
// force. A picture begun in an earlier session is not handed on. Not thread-safe: the adapter
// calls it under its producer mutex; `sink` runs on the calling thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "media_queue.h"

namespace strevo {

class PictureAssembler {
 public:
  using Sink = std::function<void(MediaItem)>;

  // `session` counts the adapter's sessions; it outlives the assembler.
  explicit PictureAssembler(const std::atomic<uint64_t>& session) : session_(session) {}

  void Take(const uint8_t* data, size_t size, uint32_t pts, bool pictureEnd, const Sink& sink);

 private:
  void Flush(const Sink& sink);

  const std::atomic<uint64_t>& session_;
  std::vector<uint8_t> picture_;
  uint32_t pts_ = 0;
  bool key_ = false;
  bool hasSlice_ = false;
  uint64_t pictureSession_ = 0;  // the session the picture began in
  std::vector<uint8_t> sps_, pps_;  // the parameter sets in force
};

}  // namespace strevo
