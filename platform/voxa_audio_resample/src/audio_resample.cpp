#include "voxa_audio_resample/audio_resample.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "platform/os/library_log.h"

namespace voxa {
namespace {

Platform::LibraryLog g_log{"audio_resample"};

// Channel counts and rates beyond these are no PCM a capture device delivers.
constexpr uint32_t kMaxChannels = 32;
constexpr uint32_t kMaxRate = 768000;
// A rate correction is handed to libswresample as samples to add over a distance of output
// samples, after which it lapses; it is set again every half distance, so it never does. The
// distance makes a step of 0.06 ppm, finer than the filter's own (about 1 ppm).
constexpr int kCompensationDistance = 1 << 24;

struct SampleForm {
  AVSampleFormat format = AV_SAMPLE_FMT_NONE;
  uint32_t bytes = 0;
};

SampleForm FormFromCode(uint32_t code) {
  switch (code) {
    case 1: return {AV_SAMPLE_FMT_U8, 1};
    case 2: return {AV_SAMPLE_FMT_S16, 2};
    case 8: return {AV_SAMPLE_FMT_S32, 4};
    default: return {};
  }
}

bool ValidForm(uint32_t channels, uint32_t rate, const SampleForm& form) {
  return channels >= 1 && channels <= kMaxChannels && rate >= 1 && rate <= kMaxRate &&
         form.format != AV_SAMPLE_FMT_NONE;
}

}  // namespace

void SetVoxaAudioResampleLogCallback(VoxaAudioResampleLogCallback callback) {
  g_log.Install(callback);
}

namespace audio_resample {

struct AudioResample::State {
  SwrContext* context = nullptr;
  uint32_t in_frame_bytes = 0;
  uint32_t out_frame_bytes = 0;
  std::vector<uint8_t> pending;  // a partial input frame waiting for its remaining bytes
  std::vector<uint8_t> staging;  // pending bytes joined with the next input
  std::vector<uint8_t> output;
  ResampleCfg cfg{};
  bool variable = false;   // a rate correction was asked for: converters are opened variable
  bool built_variable = false;  // the context was built so
  double ppm = 0;
  int64_t since_compensation = 0;  // output samples since the correction was last handed over

  ~State() { swr_free(&context); }

  bool Compensate() {
    since_compensation = 0;
    // libswresample takes in fewer input samples per output sample by delta / distance, which
    // gives 1 / (1 - delta / distance) times the output: the share is set for exactly ppm more.
    const double more = ppm / 1e6;
    const int delta = static_cast<int>(std::lround(more / (1 + more) * kCompensationDistance));
    return swr_set_compensation(context, delta, kCompensationDistance) >= 0;
  }
};

AudioResample::AudioResample() : state_(new State) {}

AudioResample::~AudioResample() = default;

bool AudioResample::OpenResample(const ResampleCfg& cfg) {
  // The old form stays in force until the new one is ready: a caller that keeps the form it
  // last opened successfully must find the converter still converting from it.
  const SampleForm in = FormFromCode(cfg.inFormat);
  const SampleForm out = FormFromCode(cfg.outFormat);
  if (!ValidForm(cfg.inChannels, cfg.inRate, in) || !ValidForm(cfg.outChannels, cfg.outRate, out)) {
    g_log.Format(__LINE__, "AudioResample::OpenResample", 3,
                 "unsupported form: in %u ch %u Hz format %u, out %u ch %u Hz format %u",
                 cfg.inChannels, cfg.inRate, cfg.inFormat, cfg.outChannels, cfg.outRate,
                 cfg.outFormat);
    return false;
  }
  AVChannelLayout in_layout;
  AVChannelLayout out_layout;
  av_channel_layout_default(&in_layout, static_cast<int>(cfg.inChannels));
  av_channel_layout_default(&out_layout, static_cast<int>(cfg.outChannels));
  SwrContext* context = nullptr;
  // libswresample's own messages would go to stderr; failures reach our log sink instead.
  constexpr int kSilentLogOffset = 64;
  int rc = swr_alloc_set_opts2(&context, &out_layout, out.format, static_cast<int>(cfg.outRate),
                               &in_layout, in.format, static_cast<int>(cfg.inRate),
                               kSilentLogOffset, nullptr);
  // A mono source (a microphone) plays at full level on both sides, not at the -3 dB of a
  // centre speaker.
  if (rc >= 0 && cfg.inChannels == 1) {
    const std::vector<double> every_side(cfg.outChannels, 1.0);
    rc = swr_set_matrix(context, every_side.data(), 1);
  }
  // A variable converter filters also when the rates are equal, and with the filter's full set
  // of phases from the start: an exact ratio's smaller set would be rebuilt mid-stream at the
  // first correction.
  if (rc >= 0 && state_->variable) rc = av_opt_set_int(context, "flags", SWR_FLAG_RESAMPLE, 0);
  if (rc >= 0 && state_->variable) rc = av_opt_set_int(context, "exact_rational", 0, 0);
  if (rc >= 0) rc = swr_init(context);
  av_channel_layout_uninit(&in_layout);
  av_channel_layout_uninit(&out_layout);
  if (rc < 0) {
    char reason[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(rc, reason, sizeof(reason));
    g_log.Format(__LINE__, "AudioResample::OpenResample", 3, "swr_init failed: %s", reason);
    swr_free(&context);
    return false;
  }
  swr_free(&state_->context);
  state_->pending.clear();
  state_->context = context;
  state_->in_frame_bytes = cfg.inChannels * in.bytes;
  state_->out_frame_bytes = cfg.outChannels * out.bytes;
  state_->cfg = cfg;
  state_->built_variable = state_->variable;
  if (state_->variable && !state_->Compensate()) {
    g_log.Format(__LINE__, "AudioResample::OpenResample", 2, "rate correction of %.1f ppm refused",
                 state_->ppm);
  }
  return true;
}

bool AudioResample::SetRateCorrection(double ppm) {
  if (!(std::fabs(ppm) <= kMaxRateCorrectionPpm)) return false;
  State& s = *state_;
  s.variable = true;
  s.ppm = ppm;
  if (!s.context) return true;
  // Built fixed: built again variable, for the form it converts now.
  if (!s.built_variable) return OpenResample(s.cfg);
  if (s.Compensate()) return true;
  g_log.Format(__LINE__, "AudioResample::SetRateCorrection", 2,
               "rate correction of %.1f ppm refused", ppm);
  return false;
}

bool AudioResample::DoResample(const unsigned char* in, unsigned int inLen, unsigned char*& out,
                               unsigned int& outLen, bool flush) {
  State& s = *state_;
  if (!s.context || (!in && inLen > 0)) return false;

  const uint8_t* source = in;
  size_t available = inLen;
  if (!s.pending.empty() && inLen > 0) {
    s.staging.assign(s.pending.begin(), s.pending.end());
    s.staging.insert(s.staging.end(), in, in + inLen);
    s.pending.clear();
    source = s.staging.data();
    available = s.staging.size();
  }
  const size_t frames = available / s.in_frame_bytes;
  const size_t rest = available - frames * s.in_frame_bytes;
  if (rest > 0) s.pending.assign(source + frames * s.in_frame_bytes, source + available);

  const int capacity = swr_get_out_samples(s.context, static_cast<int>(frames));
  if (capacity < 0) return false;
  s.output.resize(static_cast<size_t>(capacity + 1) * s.out_frame_bytes);
  uint8_t* dest = s.output.data();
  int produced = 0;
  if (frames > 0) {
    produced = swr_convert(s.context, &dest, capacity, &source, static_cast<int>(frames));
  }
  if (produced >= 0 && flush) {
    const int left = swr_get_out_samples(s.context, 0);
    if (left > 0) {
      const size_t used = static_cast<size_t>(produced) * s.out_frame_bytes;
      s.output.resize(used + static_cast<size_t>(left) * s.out_frame_bytes);
      uint8_t* tail = s.output.data() + used;
      const int drained = swr_convert(s.context, &tail, left, nullptr, 0);
      produced = drained < 0 ? drained : produced + drained;
    }
  }
  if (produced < 0) {
    char reason[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(produced, reason, sizeof(reason));
    g_log.Format(__LINE__, "AudioResample::DoResample", 3, "swr_convert failed: %s", reason);
    return false;
  }
  out = s.output.data();
  outLen = static_cast<unsigned int>(static_cast<size_t>(produced) * s.out_frame_bytes);
  if (s.built_variable) {
    s.since_compensation += produced;
    if (s.since_compensation >= kCompensationDistance / 2) s.Compensate();
  }
  return true;
}

}  // namespace audio_resample
}  // namespace voxa
