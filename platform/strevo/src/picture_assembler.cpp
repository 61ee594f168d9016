#include "picture_assembler.h"

#include <utility>

#include "platform/media_units/h264_units.h"

namespace strevo {
namespace {

void AppendAnnexB(std::vector<uint8_t>& out, const Platform::H264Unit& nal) {
  static const uint8_t kStartCode[] = {0, 0, 0, 1};
  out.insert(out.end(), kStartCode, kStartCode + 4);
  out.insert(out.end(), nal.data, nal.data + nal.size);
}

}  // namespace

void PictureAssembler::Take(const uint8_t* data, size_t size, uint32_t pts, bool pictureEnd,
                            const Sink& sink) {
  if (hasSlice_ && pts != pts_) Flush(sink);
  for (const Platform::H264Unit& nal : Platform::SplitAnnexB(data, size)) {
    if (nal.Vcl() && nal.FirstSlice() && hasSlice_) Flush(sink);
    pts_ = pts;
    if (picture_.empty() && !hasSlice_) pictureSession_ = session_.load();
    switch (nal.Type()) {
      case 7: sps_.assign(nal.data, nal.data + nal.size); break;
      case 8: pps_.assign(nal.data, nal.data + nal.size); break;
      case 9: break;  // access unit delimiters carry nothing FLV needs
      default:
        if (nal.Vcl()) {
          hasSlice_ = true;
          if (nal.Type() == 5) key_ = true;
        }
        AppendAnnexB(picture_, nal);
    }
  }
  if (pictureEnd && hasSlice_) Flush(sink);
}

void PictureAssembler::Flush(const Sink& sink) {
  // A picture begun before this session (its last units came before a loss, the rest of the
  // stream after it) must not open the session with a time from before the loss.
  if (!hasSlice_ || pictureSession_ != session_.load()) {
    hasSlice_ = false;
    picture_.clear();
    key_ = false;
    return;
  }
  MediaItem item;
  item.video = true;
  item.key = key_;
  item.pts = pts_;
  item.data = std::move(picture_);
  if (key_ && !sps_.empty() && !pps_.empty()) {
    item.paramSets.reserve(sps_.size() + pps_.size() + 8);
    AppendAnnexB(item.paramSets, {sps_.data(), sps_.size()});
    AppendAnnexB(item.paramSets, {pps_.data(), pps_.size()});
  }
  picture_.clear();
  key_ = false;
  hasSlice_ = false;
  if (item.key && item.paramSets.empty()) item.key = false;  // undecodable without them
  sink(std::move(item));
}

}  // namespace strevo
