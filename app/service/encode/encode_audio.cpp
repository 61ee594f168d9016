#include "service/encode/encode_audio.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app_log.h"
#include "bus/report_texts.h"
#include "bus/topics.h"
#include "foundation/thread/steady_clock.h"
#include "service/pts_helper.h"
#include "voxa_audio_encoder/audio_encoder.h"

namespace {

constexpr size_t kQueueLimit = 128;
constexpr uint32_t kRate = 44100;
constexpr uint32_t kChannels = 2;
constexpr uint32_t kFormat16Bit = 2;
constexpr double kBytesPerMs = kRate * kChannels * 2 / 1000.0;
constexpr auto kIdleSleep = std::chrono::milliseconds(10);
// PCM arriving further than this from where the running stamps expect it starts a new timeline
// (a switch of source, sound that came faster than its own pace).
constexpr double kResyncMs = 200;
// A source that has brought nothing for this long past the end of the track is taken as quiet:
// the track goes on with silence until sound comes again. Above the captures' ordinary jitter.
constexpr double kQuietMs = 120;
// How long after the first sound that ends a silence its backlog may still arrive.
constexpr double kBacklogMs = 100;
constexpr size_t kSampleFrameBytes = kChannels * 2;

int64_t NowMs() { return Vorlan::SteadyNowNs() / 1000000; }

std::shared_ptr<AudioFrame> Stereo16(const unsigned char* data, size_t size, uint32_t arrival) {
  auto frame = std::make_shared<AudioFrame>();
  frame->format = kFormat16Bit;
  frame->channels = kChannels;
  frame->rate = kRate;
  frame->data = std::make_shared<std::string>(reinterpret_cast<const char*>(data), size);
  frame->pts = arrival;
  return frame;
}

size_t BytesOf(double ms) {
  if (ms <= 0) return 0;
  return static_cast<size_t>(ms * kBytesPerMs) / kSampleFrameBytes * kSampleFrameBytes;
}

// Stamps on a 64-bit millisecond line, so arithmetic across the 32-bit clock's wrap stays right.
// The track starts at the encoder's start and never pauses: silence covers the time no source
// fills, and sound that comes late over time already sent as silence is dropped.
class Timeline {
 public:
  explicit Timeline(uint32_t start) : head_(static_cast<double>(Unwrap(start))) {}

  // bytes of PCM whose sound ended at `arrival` join the `waiting` bytes already accumulated.
  // Returns how many of its first bytes to drop: sound for time the track already holds, so
  // the track's head never goes back and it never holds more sound than time went by.
  size_t Append(size_t bytes, uint32_t arrival, size_t waiting) {
    const double end = static_cast<double>(Unwrap(arrival));
    double start = end - static_cast<double>(bytes) / kBytesPerMs;
    const double track_end = head_ + static_cast<double>(waiting) / kBytesPerMs;
    if (quiet_) {
      // A capture that resumes delivers what it missed at once, all of it arriving now; that
      // backlog is sound for the time the silence already covers.
      quiet_ = false;
      backlog_until_ = end + kBacklogMs;
    }
    if (end > backlog_until_) filled_ms_ = 0;
    const double behind = track_end - start;
    double drop = 0;
    if (behind > 0) {
      drop = std::min(behind, filled_ms_);
      // Without silence to answer for, a little overlap is the capture's jitter and is kept.
      if (behind - drop > kResyncMs) drop = behind;
    }
    const size_t late = std::min(bytes, BytesOf(drop));
    const double late_ms = static_cast<double>(late) / kBytesPerMs;
    filled_ms_ = std::max(0.0, filled_ms_ - late_ms);
    start += late_ms;
    // Sound far past the track's end (a source that came back on its own time) starts anew.
    if (start - track_end > kResyncMs) head_ = start - static_cast<double>(waiting) / kBytesPerMs;
    return late;
  }

  // How many bytes of silence bring the track up to `now` when the source has been quiet long
  // enough; 0 while it is not.
  size_t SilenceDue(uint32_t now, size_t waiting) {
    const double end = head_ + static_cast<double>(waiting) / kBytesPerMs;
    const double behind = static_cast<double>(Unwrap(now)) - end;
    if (!quiet_ && behind <= kQuietMs) return 0;
    quiet_ = true;
    const size_t bytes = BytesOf(behind);
    filled_ms_ += static_cast<double>(bytes) / kBytesPerMs;
    return bytes;
  }

  // The stamp of the next frame of `samples` (all channels) and the start of the one after it.
  uint32_t Next(unsigned long samples) {
    int64_t pts = std::llround(head_);
    if (stamped_ && pts <= last_) pts = last_ + 1;  // stamps never go back
    head_ += static_cast<double>(samples) * 2 / kBytesPerMs;
    last_ = pts;
    stamped_ = true;
    return static_cast<uint32_t>(pts);
  }

 private:
  int64_t Unwrap(uint32_t t) {
    if (!unwrapped_) {
      line_ = t;
      unwrapped_ = true;
    } else {
      line_ += static_cast<int32_t>(t - static_cast<uint32_t>(line_));
    }
    return line_;
  }

  bool unwrapped_ = false;
  int64_t line_ = 0;
  double head_ = 0;       // stamp of the first accumulated byte
  bool quiet_ = false;          // the source is quiet: silence goes on up to now
  double filled_ms_ = 0;        // silence a backlog of the source may still answer for
  double backlog_until_ = 0;    // the latest arrival of that backlog
  bool stamped_ = false;
  int64_t last_ = 0;
};

}  // namespace

bool DoAudioResampleSt::InitResamplesAndFile(uint32_t new_format, uint32_t new_channels,
                                             uint32_t new_rate) {
  if (opened && new_format == format && new_channels == channels && new_rate == rate) return true;
  if (!resample.OpenResample({new_channels, new_rate, new_format, kChannels, kRate, kFormat16Bit, 1})) {
    APP_LOG(1, "DoAudioResampleSt::InitResamplesAndFile") << "44100 OpenResample faild";
    return false;
  }
  format = new_format;
  channels = new_channels;
  rate = new_rate;
  opened = true;
  APP_LOG(1, "DoAudioResampleSt::InitResamplesAndFile") << "InitResamplesAndFile success";
  return true;
}

bool DoAudioMixerSt::Init() {
  if (initialised) return true;
  const voxa::audio_mixer::MixConfiguration configuration{kRate, kChannels, kFormat16Bit, 0.0f,
                                                          kRate, kChannels, kFormat16Bit, -8.0f};
  if (mixer.TryInit(configuration) == voxa::audio_mixer::InitResult::Failed) return false;
  initialised = true;
  APP_LOG(1, "DoAudioMixerSt::Init") << "InitResamplesAndFile success";
  return true;
}

EncodeAudio::EncodeAudio() {
  voxa::SetVoxaAudioResampleLogCallback(&MlogHappened);
  voxa::SetVoxaAudioEncoderLogCallback(&MlogHappened);
}

EncodeAudio::~EncodeAudio() { Shutdown(); }

void EncodeAudio::Init() {
  thread_ = std::thread(std::bind(&EncodeAudio::EncodeThread, shared_from_this()));
  auto self = shared_from_this();
  Bus::Subscribe(MEDIA_MIC_PCM, self, &EncodeAudio::OnMicrophonePcm);
  Bus::Subscribe(MEDIA_SYS_PCM, self, &EncodeAudio::OnSystemsoundPcm);
  Bus::Subscribe(CMD_DESKTOP_ENABLE, self, &EncodeAudio::HandleDesktopEnable);
  Bus::Subscribe(CMD_MICROPHONE_ENABLE, self, &EncodeAudio::HandleMicEnable);
}

void EncodeAudio::Shutdown() {
  stop_.store(true);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool EncodeAudio::MicLevel(const AudioFrame& frame, double& level) {
  level = 0;
  const std::string empty;
  const std::string& bytes = frame.data ? *frame.data : empty;
  double sum = 0;
  double n = 0;
  double full = 0;
  switch (frame.format) {
    case 1:
      // 8-bit PCM is unsigned: silence is 128.
      for (unsigned char b : bytes) sum += std::abs(static_cast<int>(b) - 128);
      n = static_cast<double>(bytes.size());
      full = 127;
      break;
    case 2:
      for (size_t i = 0; i + 2 <= bytes.size(); i += 2) {
        int16_t s;
        std::memcpy(&s, bytes.data() + i, 2);
        sum += std::fabs(static_cast<double>(s));
      }
      n = static_cast<double>(bytes.size() / 2);
      full = 32767;
      break;
    case 8:
      for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        int32_t s;
        std::memcpy(&s, bytes.data() + i, 4);
        sum += std::fabs(static_cast<double>(s));
      }
      n = static_cast<double>(bytes.size() / 4);
      full = 2147483647.0;
      break;
    default:
      return false;
  }
  // A frame without samples has no level to divide out: it is silent.
  if (n > 0) level = std::min(100.0, 500.0 * sum / (n * full));
  return true;
}

void EncodeAudio::OnMicrophonePcm(const std::shared_ptr<AudioFrame>& frame, std::nullptr_t) {
  if (!frame) return;
  double level = 0;
  if (!MicLevel(*frame, level)) {
    APP_LOG(2, "EncodeAudio::OnMicrophonePcm") << "no support bitsPerSample:" << frame->format;
  }
  Bus::PublishAsync(MEDIA_MIC_LEVEL, level, nullptr);
  const uint32_t arrival = static_cast<uint32_t>(PTSHelper::Instance().GetPTS());
  Vorlan::MutexLock lock(mic_mutex_);
  if (mic_queue_.size() < kQueueLimit) {
    mic_queue_.push_back({frame, arrival});
    return;
  }
  mic_queue_.clear();
  APP_LOG(2, "EncodeAudio::OnMicrophonePcm") << "mic pcm cache is full, clear";
  Bus::PublishAsync(REPORT_EXCEPTION, EventCode::kMicrophonePcmDequeueFull, Bus::Empty{});
}

void EncodeAudio::OnSystemsoundPcm(const std::shared_ptr<AudioFrame>& frame, std::nullptr_t) {
  if (!frame) return;
  const uint32_t arrival = static_cast<uint32_t>(PTSHelper::Instance().GetPTS());
  Vorlan::MutexLock lock(sys_mutex_);
  if (sys_queue_.size() < kQueueLimit) {
    sys_queue_.push_back({frame, arrival});
    return;
  }
  sys_queue_.clear();
  APP_LOG(1, "EncodeAudio::OnSystemsoundPcm") << "sys pcm cache is full, clear";
  Bus::PublishAsync(REPORT_EXCEPTION, EventCode::kSystemPcmDequeueFull, Bus::Empty{});
}

void EncodeAudio::HandleDesktopEnable(bool enable, std::nullptr_t) { desktop_enabled_.store(enable); }

void EncodeAudio::HandleMicEnable(bool enable, std::nullptr_t) { mic_enabled_.store(enable); }

EncodeAudio::Queued EncodeAudio::PopMicPcm() {
  Vorlan::MutexLock lock(mic_mutex_);
  if (mic_queue_.empty()) return {};
  Queued oldest = std::move(mic_queue_.front());
  mic_queue_.pop_front();
  return oldest;
}

EncodeAudio::Queued EncodeAudio::PopSysPcm() {
  Vorlan::MutexLock lock(sys_mutex_);
  if (sys_queue_.empty()) return {};
  Queued oldest = std::move(sys_queue_.front());
  sys_queue_.pop_front();
  return oldest;
}

EncodeAudio::Pcm EncodeAudio::Convert(const Queued& queued, DoAudioResampleSt& converter,
                                      const char* failure_line, const char* event_code) {
  const AudioFrame& frame = *queued.frame;
  if (!converter.InitResamplesAndFile(frame.format, frame.channels, frame.rate)) return nullptr;
  const std::string empty;
  const std::string& bytes = frame.data ? *frame.data : empty;
  unsigned char* out = nullptr;
  unsigned int out_len = 0;
  if (!converter.resample.DoResample(reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<unsigned>(bytes.size()), out, out_len, false)) {
    APP_LOG(2, "EncodeAudio::Convert") << failure_line;
    Bus::PublishAsync(REPORT_EXCEPTION, event_code, Bus::Empty{});
    return nullptr;
  }
  return Stereo16(out, out_len, queued.arrival);
}

EncodeAudio::Pcm EncodeAudio::DoMicrophone() {
  const Queued queued = PopMicPcm();
  if (!queued.frame) return nullptr;
  return Convert(queued, mic_converter_, "Microphone 44100 DoResample faild",
                 EventCode::kMicrophoneResampleFailed);
}

EncodeAudio::Pcm EncodeAudio::DoSystemsound() {
  const Queued queued = PopSysPcm();
  if (!queued.frame) return nullptr;
  return Convert(queued, sys_converter_, "Systemsound 44100 DoResample faild",
                 EventCode::kSystemsoundResampleFailed);
}

EncodeAudio::Pcm EncodeAudio::DoAudioMixer() {
  if (!mixer_.Init()) {
    APP_LOG(2, "EncodeAudio::DoAudioMixer") << "Init audio mixer failed.";
    return nullptr;
  }
  const Pcm microphone = DoMicrophone();
  const Pcm system = DoSystemsound();
  if (!microphone && !system) return nullptr;
  if (microphone) {
    mixer_.mixer.PushInput1Data(reinterpret_cast<const unsigned char*>(microphone->data->data()),
                                static_cast<uint32_t>(microphone->data->size()));
  }
  if (system) {
    mixer_.mixer.PushInput2Data(reinterpret_cast<const unsigned char*>(system->data->data()),
                                static_cast<uint32_t>(system->data->size()));
  }
  unsigned char* data = nullptr;
  uint32_t len = 0;
  if (!mixer_.mixer.GetMixData(data, len)) return nullptr;
  // The newest sound that went in ends the mixed block.
  const uint32_t arrival = microphone ? microphone->pts : system->pts;
  return Stereo16(data, len, arrival);
}

void EncodeAudio::ReportAudioBitrate(uint32_t bytes) {
  report_bytes_ += bytes;
  const int64_t now = NowMs();
  const int64_t elapsed = now - last_report_ms_;
  if (elapsed <= 1000) return;
  const double rate = static_cast<double>(report_bytes_) / 1024 * 1000 / static_cast<double>(elapsed);
  Bus::PublishAsync(EVT_AUDIO_BITRATE, rate, nullptr);
  report_bytes_ = 0;
  last_report_ms_ = now;
}

void EncodeAudio::EncodeThread() {
  voxa::audio_encoder::AudioEncoder encoder;
  unsigned long input_samples = 0;
  unsigned long max_output = 0;
  if (!encoder.Init(kRate, kChannels, voxa::audio_encoder::PcmS16Interleaved, &input_samples,
                    &max_output)) {
    APP_LOG(1, "EncodeAudio::EncodeThread") << "aac encode init faild";
    Bus::PublishAsync(REPORT_EXCEPTION, EventCode::kPcmEncodeFailed, Bus::Empty{});
    return;
  }
  const size_t frame_size = input_samples * 2;
  std::vector<unsigned char> output(max_output);
  std::vector<int> frame(frame_size / sizeof(int) + 1);
  std::vector<unsigned char> accumulated;
  accumulated.reserve(frame_size);
  Timeline timeline(static_cast<uint32_t>(PTSHelper::Instance().GetPTS()));

  while (!stop_.load()) {
    Pcm pcm;
    const bool microphone = mic_enabled_.load();
    if (microphone && desktop_enabled_.load()) {
      pcm = DoAudioMixer();
    } else if (microphone) {
      pcm = DoMicrophone();
    } else {
      pcm = DoSystemsound();
    }
    if (pcm) {
      const size_t late = timeline.Append(pcm->data->size(), pcm->pts, accumulated.size());
      accumulated.insert(accumulated.end(), pcm->data->begin() + static_cast<long>(late),
                         pcm->data->end());
    } else {
      const size_t silence = timeline.SilenceDue(
          static_cast<uint32_t>(PTSHelper::Instance().GetPTS()), accumulated.size());
      accumulated.resize(accumulated.size() + silence, 0);
      if (accumulated.size() < frame_size) {
        std::this_thread::sleep_for(kIdleSleep);
        continue;
      }
    }

    size_t consumed = 0;
    while (accumulated.size() - consumed >= frame_size) {
      std::memcpy(frame.data(), accumulated.data() + consumed, frame_size);
      consumed += frame_size;
      const uint32_t pts = timeline.Next(input_samples);
      const int n = encoder.Encode(frame.data(), static_cast<unsigned>(input_samples),
                                   output.data(), static_cast<unsigned>(output.size()));
      if (n <= 0) continue;
      auto aac = std::make_shared<AudioFrame>();
      aac->format = kFormat16Bit;
      aac->channels = kChannels;
      aac->rate = kRate;
      aac->data = std::make_shared<std::string>(reinterpret_cast<const char*>(output.data()),
                                                static_cast<size_t>(n));
      aac->pts = pts;
      ReportAudioBitrate(static_cast<uint32_t>(n));
      Bus::Publish(MEDIA_AAC, aac, nullptr);
    }
    accumulated.erase(accumulated.begin(), accumulated.begin() + static_cast<long>(consumed));
  }
}
