#include "voxa_video_encoder/h264_encoder.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/library_log.h"
#include "voxa_video_encoder/test_control.h"

extern "C" {
#include <x264.h>
}

namespace voxa {
namespace {

Platform::LibraryLog g_log{"h264_encoder"};

// x264's own messages go to our sink instead of stderr.
__attribute__((format(printf, 3, 0))) void X264Log(void*, int x264_level, const char* format,
                                                   va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof(text), format, args);
  size_t length = std::strlen(text);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) text[--length] = 0;
  const int level = x264_level <= X264_LOG_ERROR ? 3 : x264_level == X264_LOG_WARNING ? 2 : 1;
  g_log.Write(0, "x264", level, text);
}

}  // namespace

void SetVoxaVideoEncoderLogCallback(VoxaVideoEncoderLogCallback callback) {
  g_log.Install(callback);
}

namespace video_encoder {
namespace {

std::mutex g_control_mutex;
std::optional<TestControl> g_control;  // guarded by g_control_mutex

TestControl CurrentControl() {
  {
    std::lock_guard<std::mutex> lock(g_control_mutex);
    if (g_control) return *g_control;
  }
  TestControl control;
  const char* value = std::getenv("VOXA_VIDEO_ENCODER_TEST");
  if (!value) return control;
  const std::string words = std::string(",") + value + ",";
  control.reportHardware = words.find(",hardware,") != std::string::npos;
  control.returnNull = words.find(",null,") != std::string::npos;
  control.failInit = words.find(",failinit,") != std::string::npos;
  const size_t slices = words.find(",slices=");
  if (slices != std::string::npos) control.slices = std::atoi(words.c_str() + slices + 8);
  return control;
}

constexpr int kMaxSlices = 8;

// libx264 with the zerolatency tuning, but without sliced threads: one thread encodes each
// picture (as a single slice unless a test control asks for more) and hands it back at once (no
// frame threads, no look-ahead).
class X264Encoder final : public H264Encoder {
 public:
  explicit X264Encoder(const TestControl& control)
      : fail_init_(control.failInit), slices_(std::min(std::max(control.slices, 1), kMaxSlices)) {}
  ~X264Encoder() override { Close(); }

  bool Init(const EncoderParams& params) override {
    Close();
    if (fail_init_) {
      g_log.Format(__LINE__, "X264Encoder::Init", 3, "init refused by the test control");
      return false;
    }
    if (params.width == 0 || params.height == 0 || params.width % 2 || params.height % 2 ||
        params.fps == 0 || params.bitrate == 0) {
      g_log.Format(
          __LINE__, "X264Encoder::Init", 3,
          "unsupported setting: %ux%u, %u fps, %u kbit/s (sizes must be even, rates non-zero)",
          params.width, params.height, params.fps, params.bitrate);
      return false;
    }
    x264_param_t p;
    if (x264_param_default_preset(&p, "veryfast", "zerolatency") < 0) {
      g_log.Format(__LINE__, "X264Encoder::Init", 3, "x264 has no veryfast/zerolatency preset");
      return false;
    }
    p.pf_log = &X264Log;
    p.i_log_level = X264_LOG_WARNING;
    p.i_threads = 1;
    p.b_sliced_threads = 0;
    p.i_slice_count = slices_;
    p.i_csp = X264_CSP_I420;
    p.i_width = params.width;
    p.i_height = params.height;
    p.i_fps_num = params.fps;
    p.i_fps_den = 1;
    p.i_timebase_num = 1;
    p.i_timebase_den = params.fps;
    p.b_vfr_input = 0;
    p.i_keyint_max = 2 * params.fps;
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = params.bitrate;
    p.rc.i_vbv_max_bitrate = params.bitrate;
    p.rc.i_vbv_buffer_size = params.bitrate;
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    encoder_ = x264_encoder_open(&p);
    if (!encoder_) {
      g_log.Format(__LINE__, "X264Encoder::Init", 3, "x264_encoder_open failed for %ux%u",
                   params.width, params.height);
      return false;
    }
    params_ = params;
    frame_size_ = static_cast<size_t>(params.width) * params.height * 3 / 2;
    next_pts_ = 0;
    return true;
  }

  bool Encode(unsigned char* picture, unsigned int size, uint64_t, NalData*& units,
              unsigned int& count) override {
    units = nullptr;
    count = 0;
    if (!encoder_) {
      g_log.Format(__LINE__, "X264Encoder::Encode", 3, "encoder not initialised");
      return false;
    }
    if (!picture || size != frame_size_) {
      g_log.Format(__LINE__, "X264Encoder::Encode", 3,
                   "picture of %u bytes refused: %ux%u needs %zu", size, params_.width,
                   params_.height, frame_size_);
      return false;
    }
    const size_t luma = static_cast<size_t>(params_.width) * params_.height;
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    in.img.plane[0] = picture;
    in.img.plane[1] = picture + luma;
    in.img.plane[2] = picture + luma + luma / 4;
    in.img.i_stride[0] = params_.width;
    in.img.i_stride[1] = params_.width / 2;
    in.img.i_stride[2] = params_.width / 2;
    // x264 wants rising timestamps; the caller's are not interpreted.
    in.i_pts = next_pts_++;
    if (key_wanted_) in.i_type = X264_TYPE_IDR;
    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int nal_count = 0;
    if (x264_encoder_encode(encoder_, &nals, &nal_count, &in, &out) < 0) {
      g_log.Format(__LINE__, "X264Encoder::Encode", 3, "x264_encoder_encode failed");
      return false;
    }
    key_wanted_ = false;
    units_.clear();
    for (int i = 0; i < nal_count; ++i) {
      // The SEI x264 puts before the first picture holds only its version and options; the
      // outputs take every unit that is no parameter set for a picture, so it is left out.
      if (nals[i].i_type == NAL_SEI) continue;
      units_.push_back({nals[i].p_payload, static_cast<uint32_t>(nals[i].i_payload), 0});
    }
    // No frame delay: what one call hands back is one whole picture.
    if (!units_.empty()) units_.back().flags = kNalPictureEnd;
    units = units_.empty() ? nullptr : units_.data();
    count = static_cast<unsigned int>(units_.size());
    return true;
  }

  void RequestKeyFrame() override { key_wanted_ = true; }

 private:
  void Close() {
    if (encoder_) {
      x264_encoder_close(encoder_);
      ReleaseFreedPictures();
    }
    encoder_ = nullptr;
    units_.clear();
  }

  // A closed encoder's pictures stay resident in the arenas that served them until trimmed.
  static void ReleaseFreedPictures() { malloc_trim(0); }

  const bool fail_init_;
  const int slices_;
  x264_t* encoder_ = nullptr;
  EncoderParams params_{};
  size_t frame_size_ = 0;
  int64_t next_pts_ = 0;
  bool key_wanted_ = false;
  std::vector<NalData> units_;  // points into x264's output, valid until its next call
};

}  // namespace

H264Encoder::~H264Encoder() = default;

H264EncoderFactory& H264EncoderFactory::Instance() {
  static H264EncoderFactory factory;
  return factory;
}

std::unique_ptr<H264Encoder> H264EncoderFactory::GetAdaptiveEncoder(EncoderKind& kind) {
  const TestControl control = CurrentControl();
  kind = control.reportHardware ? Hardware : Software;
  if (control.returnNull) return nullptr;
  return std::make_unique<X264Encoder>(control);
}

std::unique_ptr<H264Encoder> H264EncoderFactory::GetSoftwareEncoder() {
  const TestControl control = CurrentControl();
  if (control.returnNull) return nullptr;
  return std::make_unique<X264Encoder>(control);
}

void SetTestControl(const TestControl& control) {
  std::lock_guard<std::mutex> lock(g_control_mutex);
  g_control = control;
}

void ClearTestControl() {
  std::lock_guard<std::mutex> lock(g_control_mutex);
  g_control.reset();
}

}  // namespace video_encoder
}  // namespace voxa
