#pragma once
// H.264 encoding of I420 pictures into Annex B NAL units. Pictures are taken as BT.601 limited
// range, the form every source hands over, and the stream's VUI says so.
// Every encoder is software here: the factory never finds a hardware one. An encoder is used by
// one thread at a time; the factory and the log sink may be used from any thread.
#include <cstdint>
#include <memory>

#include "platform/os/library_log.h"

#define VOXA_VIDEO_ENCODER_API __attribute__((visibility("default")))

namespace voxa {

// Receives the library's log lines: level 0 and 1 information, 2 warning, 3 error; UTF-8 texts.
using VoxaVideoEncoderLogCallback = Platform::LogCallback;

// Installs the process-wide sink (null drops the lines).
VOXA_VIDEO_ENCODER_API void SetVoxaVideoEncoderLogCallback(VoxaVideoEncoderLogCallback callback);

namespace video_encoder {

struct EncoderParams {
  uint16_t width;
  uint16_t height;
  uint16_t fps;
  uint16_t bitrate;  // kbit/s
  int32_t reserved;  // callers pass 0; not interpreted
};

// One encoded unit: a NAL unit with its start code. The bytes belong to the encoder.
struct NalData {
  unsigned char* data;
  uint32_t size;
  uint32_t flags;  // kNalPictureEnd
};
// The unit is the last one of its picture: the picture is complete with it.
constexpr uint32_t kNalPictureEnd = 1u;
static_assert(sizeof(void*) != 8 || sizeof(NalData) == 16, "NalData records are 16 bytes");
// Key pictures lie on a grid of this much picture time (see H264Encoder::Init), so a segmenter
// of this length cuts at every key picture.
constexpr int64_t kKeyIntervalMs = 2000;
// Lighter settings for a machine that cannot give the encoder the time its own need (see
// H264Encoder::SetLightStep): 0 is the settings Init makes, each step above does less analysis
// for some picture quality, as x264's faster presets do:
//   1  their motion search: diamond, one pass of sub-pixel refinement (superfast's);
//   2  and their partitions: no inter partitions below 16x16 (superfast's);
//   3  and no 8x8 transform and no deblocking (ultrafast's analysis, entropy coding kept).
constexpr int kLightSteps = 3;
// The share of step 0's processor time each step takes (x264 alone on one and two processors, a
// 1080p desktop at 2000 kbit/s where a quarter of the screen changes each picture), each step's
// saving the largest seen: a step back costs no more than these say.
constexpr double kLightStepWork[kLightSteps + 1] = {1.0, 0.75, 0.65, 0.55};

class VOXA_VIDEO_ENCODER_API H264Encoder {
 public:
  virtual ~H264Encoder();

  // (Re)opens the encoder. Width and height must be even; fps and bitrate non-zero. The stream
  // has a constant bit rate over the pictures' own times (filler units make up for pictures that
  // need fewer bits), each picture in as many slices as threads encode it (one for each processor
  // the calling thread may run on, up to four, fewer for a picture of few rows; the threads are
  // the encoder's own and end with it or at the next Init; a test control may fix the count, on
  // one thread), key frames on a grid of kKeyIntervalMs of picture time (each the first picture
  // stamped at or past kKeyIntervalMs after the last key frame; the first picture and a
  // requested key frame begin the grid), the parameter sets in front of each key frame and no
  // frame delay: each picture's units come out of the call that takes it. fps is the rate assumed where a
  // picture's stamp says nothing.
  virtual bool Init(const EncoderParams& params) = 0;

  // Encodes one I420 picture of exactly width * height * 3 / 2 bytes; any other size is refused
  // (false, nothing encoded). pts is the picture's capture time in milliseconds, read modulo
  // 2^32; a stamp that does not move on from the last one (the same, earlier, or more than a
  // minute later) counts as one picture period (1 / fps) later. On return units points at count units in
  // stream order (parameter sets first at a key frame), the picture's last unit flagged
  // kNalPictureEnd; they stay valid until the next call of Init or Encode or the encoder's
  // destruction.
  virtual bool Encode(unsigned char* picture, unsigned int size, uint64_t pts, NalData*& units,
                      unsigned int& count) = 0;

  // The next picture that Encode takes is coded as an IDR picture (parameter sets in front), so
  // a stream that begins there can be decoded at once. Requests before that picture are one.
  virtual void RequestKeyFrame() = 0;

  // Encodes from the next picture on with the settings of light step `step` (0 to
  // kLightSteps), within the same stream: no new key picture, parameter sets or rate control.
  // Kept over Init, which applies it to the new stream. false: no such step, nothing changes.
  virtual bool SetLightStep(int step) = 0;

 protected:
  H264Encoder() = default;
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;
};

class VOXA_VIDEO_ENCODER_API H264EncoderFactory {
 public:
  enum EncoderKind : int { Software = 0, Hardware = 1 };

  static H264EncoderFactory& Instance();

  // A hardware encoder where one is found, else a software one; kind says which. Null when no
  // encoder can be made.
  std::unique_ptr<H264Encoder> GetAdaptiveEncoder(EncoderKind& kind);
  std::unique_ptr<H264Encoder> GetSoftwareEncoder();

 private:
  H264EncoderFactory() = default;
};

}  // namespace video_encoder
}  // namespace voxa
