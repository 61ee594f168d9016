#include "voxa_video_encoder/h264_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <malloc.h>
#include <mutex>
#include <optional>
#include <sched.h>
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
// Threads that encode a picture's slices at once: one for each processor the encoder may run on,
// at most this many. Four keep each slice of an HD picture at about a tenth of a processor at 25
// pictures a second, so each keeps up with a small share on a machine shared with other work;
// more threads cost processor time of their own (x264's work per slice and per thread grows with
// them) and gain a few milliseconds on an idle machine only.
constexpr int kMostThreads = 4;
// A stamp that does not move on by a sensible step is taken as one picture period later.
constexpr uint32_t kLongestStepMs = 60000;
// The rate control follows the pictures' rate over this window, once it is off by this share.
constexpr int64_t kRateWindowMs = 1000;
constexpr double kRefitShare = 0.1;
constexpr double kMinFps = 1;
constexpr double kMaxFps = 120;

// The processors the calling thread may run on, up to kMostThreads.
int EncodingThreads() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof(cpus), &cpus) != 0) return 1;
  return std::clamp(CPU_COUNT(&cpus), 1, kMostThreads);
}

// libx264 with the zerolatency tuning: each picture is handed back by the call that takes it (no
// frame threads, no look-ahead), cut into slices that are encoded at once on threads of their
// own (see Init). A test control's slice count is encoded on one thread.
class X264Encoder final : public H264Encoder {
 public:
  explicit X264Encoder(const TestControl& control)
      : fail_init_(control.failInit),
        slices_(control.slices > 0 ? std::min(control.slices, kMaxSlices) : 0) {}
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
    // Sliced threads, as the tuning has them: a slice for each thread (x264 takes fewer for a
    // picture of few rows). On a machine shared with other work each thread gets a fair share
    // of the processors and no more; a slice then keeps up with that share where a whole HD
    // picture on one thread does not.
    if (slices_ > 0) {
      p.i_threads = 1;
      p.b_sliced_threads = 0;
      p.i_slice_count = slices_;
    } else {
      p.i_threads = EncodingThreads();
    }
    p.i_csp = X264_CSP_I420;
    p.i_width = params.width;
    p.i_height = params.height;
    // Every source hands over BT.601 limited-range pictures of sRGB content (desktop, poster and
    // preview through libyuv's ARGBToI420, cameras as they send them). Said in the stream, so
    // that players do not guess BT.709 for HD sizes and shift every colour.
    p.vui.b_fullrange = 0;
    p.vui.i_colorprim = 1;   // BT.709 primaries: sRGB's
    p.vui.i_transfer = 1;    // BT.709
    p.vui.i_colmatrix = 6;   // SMPTE 170M: the BT.601 matrix
    // Constant frame rate: x264's variable-rate input would hold each picture back until the
    // next one. The rate control is fitted to the rate the pictures really come at instead (see
    // FitRateControl); filler keeps the rate up when a still picture needs fewer bits.
    p.i_fps_num = params.fps;
    p.i_fps_den = 1;
    p.i_timebase_num = 1;
    p.i_timebase_den = params.fps;
    p.b_vfr_input = 0;
    // The stamps alone decide the key pictures (see Encode): x264 makes none of its own, neither
    // by count (which fires early when the pictures come faster than fps) nor at scene changes,
    // and takes every one asked for (its minimum distance would turn a close one into an I).
    p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    p.i_keyint_min = 1;
    p.i_scenecut_threshold = 0;
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = params.bitrate;
    p.rc.i_vbv_max_bitrate = params.bitrate;
    p.rc.i_vbv_buffer_size = params.bitrate;
    p.rc.b_filler = 1;
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    encoder_ = x264_encoder_open(&p);
    if (!encoder_) {
      g_log.Format(__LINE__, "X264Encoder::Init", 3, "x264_encoder_open failed for %ux%u",
                   params.width, params.height);
      return false;
    }
    // Opened with the full settings, whatever the step: x264 can lighten an open encoder's
    // analysis and go back, but leaves out for good what it was opened without (the 8x8
    // transform in the picture parameters).
    x264_encoder_parameters(encoder_, &param_);
    full_ = param_.analyse;
    full_deblocking_ = param_.b_deblocking_filter;
    if (light_step_ != 0) ApplyLightStep();
    params_ = params;
    frame_size_ = static_cast<size_t>(params.width) * params.height * 3 / 2;
    period_ms_ = std::max<uint32_t>(1, 1000u / params.fps);
    stamped_ = false;
    now_ms_ = 0;
    last_key_ms_ = 0;
    recent_ms_.clear();
    fitted_fps_ = params.fps;
    next_pts_ = 0;
    return true;
  }

  bool Encode(unsigned char* picture, unsigned int size, uint64_t pts, NalData*& units,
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
    // x264 wants rising timestamps at its constant rate.
    in.i_pts = next_pts_++;
    const int64_t now = NextStamp(static_cast<uint32_t>(pts));
    FitRateControl(now);
    // A key picture is due at the first picture at or past the interval since the last one; a
    // requested one begins a new grid.
    if (key_wanted_ || now - last_key_ms_ >= kKeyIntervalMs) in.i_type = X264_TYPE_IDR;
    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int nal_count = 0;
    if (x264_encoder_encode(encoder_, &nals, &nal_count, &in, &out) < 0) {
      g_log.Format(__LINE__, "X264Encoder::Encode", 3, "x264_encoder_encode failed");
      return false;
    }
    key_wanted_ = false;
    if (out.i_type == X264_TYPE_IDR) last_key_ms_ = now;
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

  bool SetLightStep(int step) override {
    if (step < 0 || step > kLightSteps) return false;
    if (step == light_step_) return true;
    light_step_ = step;
    if (encoder_) ApplyLightStep();
    return true;
  }

 private:
  // The analysis of the light step in force, taken by x264 from the next picture on.
  void ApplyLightStep() {
    param_.analyse = full_;
    param_.b_deblocking_filter = full_deblocking_;
    if (light_step_ >= 1) {
      param_.analyse.i_me_method = X264_ME_DIA;
      param_.analyse.i_subpel_refine = std::min(full_.i_subpel_refine, 1);
    }
    if (light_step_ >= 2) param_.analyse.inter = X264_ANALYSE_I8x8 | X264_ANALYSE_I4x4;
    if (light_step_ >= 3) {
      param_.analyse.inter = 0;
      param_.analyse.b_transform_8x8 = 0;
      param_.b_deblocking_filter = 0;
    }
    if (x264_encoder_reconfig(encoder_, &param_) < 0) {
      g_log.Format(__LINE__, "X264Encoder::SetLightStep", 2, "x264 refused light step %d",
                   light_step_);
    }
  }

  void Close() {
    if (encoder_) {
      x264_encoder_close(encoder_);
      ReleaseFreedPictures();
    }
    encoder_ = nullptr;
    units_.clear();
  }

  // The picture's time on the encoder's own line of milliseconds, from 0 at the first picture.
  // Stamps are read modulo 2^32; one that does not move on (the same, earlier, or a jump past a
  // minute) stands for one picture period after the last.
  int64_t NextStamp(uint32_t pts) {
    if (!stamped_) {
      stamped_ = true;
      last_pts_ = pts;
      now_ms_ = 0;
      last_key_ms_ = -kKeyIntervalMs;
      return 0;
    }
    const uint32_t step = pts - last_pts_;
    last_pts_ = pts;
    now_ms_ += step > 0 && step <= kLongestStepMs ? step : period_ms_;
    return now_ms_;
  }

  // x264 counts each picture as 1 / fps long. When the pictures come at another rate (over the
  // last second, read once half a second of pictures has come), the bit rate it is given is scaled so that the pictures of a real second
  // share the asked rate; the buffer stays one real second of it.
  void FitRateControl(int64_t now) {
    recent_ms_.push_back(now);
    while (recent_ms_.size() > 2 && now - recent_ms_.front() > kRateWindowMs)
      recent_ms_.pop_front();
    // A rate read from a few stamps would follow one late picture.
    if (recent_ms_.size() < 3 || now - recent_ms_.front() < kRateWindowMs / 2) return;
    const double span = static_cast<double>(now - recent_ms_.front());
    const double fps = std::clamp(static_cast<double>(recent_ms_.size() - 1) * 1000 / span,
                                  kMinFps, kMaxFps);
    if (std::fabs(fps - fitted_fps_) <= fitted_fps_ * kRefitShare) return;
    const int scaled = static_cast<int>(params_.bitrate * (params_.fps / fps) + 0.5);
    param_.rc.i_bitrate = scaled;
    param_.rc.i_vbv_max_bitrate = scaled;
    param_.rc.i_vbv_buffer_size = params_.bitrate;
    if (x264_encoder_reconfig(encoder_, &param_) < 0) {
      g_log.Format(__LINE__, "X264Encoder::FitRateControl", 2,
                   "cannot fit the rate control to %.1f pictures a second", fps);
    }
    fitted_fps_ = fps;
  }

  // A closed encoder's pictures stay resident in the arenas that served them until trimmed.
  static void ReleaseFreedPictures() { malloc_trim(0); }

  const bool fail_init_;
  const int slices_;  // from a test control, on one thread; 0: one slice per encoding thread
  x264_t* encoder_ = nullptr;
  // What the encoder runs with: a reconfiguration hands x264 all of it, so that one change
  // (the rate control's, a light step's) does not undo another made since the last picture.
  x264_param_t param_{};
  decltype(x264_param_t::analyse) full_{};  // the analysis it was opened with
  int full_deblocking_ = 1;
  int light_step_ = 0;
  EncoderParams params_{};
  size_t frame_size_ = 0;
  int64_t next_pts_ = 0;        // x264's stamp of the next picture
  uint32_t period_ms_ = 40;     // one picture at params.fps
  bool stamped_ = false;        // a picture was taken since Init
  uint32_t last_pts_ = 0;       // the caller's stamp of the last picture
  int64_t now_ms_ = 0;          // its time on the encoder's line, in ms
  int64_t last_key_ms_ = 0;     // the time of the last key picture
  std::deque<int64_t> recent_ms_;  // the times of the pictures of the last second
  double fitted_fps_ = 25;      // the rate the rate control is set for
  bool key_wanted_ = false;     // the next picture is made a key picture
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
