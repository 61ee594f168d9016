#include "service/encode/encode_audio.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "app_log.h"
#include "bus/report_texts.h"
#include "bus/topics.h"
#include "foundation/thread/steady_clock.h"
#include "foundation/thread/thread_name.h"
#include "service/encode/audio_timeline.h"
#include "service/pts_helper.h"
#include "voxa_audio_encoder/audio_encoder.h"

namespace {

// Its processor time is told apart from the rest of the process by this name.
constexpr char kThreadName[] = "EncodeAudio";
constexpr size_t kQueueLimit = 128;
constexpr uint32_t kRate = 44100;
constexpr uint32_t kChannels = 2;
constexpr uint32_t kFormat16Bit = 2;
constexpr auto kIdleSleep = std::chrono::milliseconds(10);

// How often each source's clock correction is written to the log while its sound flows.
constexpr int64_t kCorrectionLogMs = 60000;

int64_t NowMs() { return Vorlan::SteadyNowNs() / 1000000; }

// The stamps of the frames handed to the AAC encoder, by their place in its input, so that each
// frame that comes out is stamped with the capture time of its own first sample: the encoder's
// delay (its priming and look-ahead) is taken off. The stamps are the track's, shifted, so they
// keep its order.
class EncoderStamps {
 public:
  void Given(uint32_t pts, unsigned long samples_per_channel) {
    given_.emplace_back(position_, pts);
    position_ += static_cast<int64_t>(samples_per_channel);
  }

  uint32_t At(int64_t position) {
    while (given_.size() > 1 && given_[1].first <= position) given_.pop_front();
    if (given_.empty()) return 0;
    const double offset_ms = static_cast<double>(position - given_.front().first) * 1000 / kRate;
    return given_.front().second + static_cast<uint32_t>(static_cast<int32_t>(std::lround(offset_ms)));
  }

 private:
  std::deque<std::pair<int64_t, uint32_t>> given_;  // input position, stamp
  int64_t position_ = 0;
};

std::shared_ptr<AudioFrame> Stereo16(const unsigned char* data, size_t size, uint32_t arrival) {
  auto frame = std::make_shared<AudioFrame>();
  frame->format = kFormat16Bit;
  frame->channels = kChannels;
  frame->rate = kRate;
  frame->data = std::make_shared<std::string>(reinterpret_cast<const char*>(data), size);
  frame->pts = arrival;
  return frame;
}

}  // namespace

DoAudioResampleSt::DoAudioResampleSt(const char* source_name) : source(source_name) {
  resample.SetRateCorrection(0);
}

void DoAudioResampleSt::FollowClock(size_t samples, uint32_t arrival) {
  const double ppm = follower.Arrived(samples, arrival);
  if (ppm != correction && resample.SetRateCorrection(ppm)) correction = ppm;
  if (follower.Steps() != steps_logged) {
    steps_logged = follower.Steps();
    APP_LOG(1, "DoAudioResampleSt::FollowClock")
        << source << " clock: a step of " << std::lround(follower.LastStepMs())
        << " ms, held where it is; correcting " << correction << " ppm";
  }
  const int64_t now = NowMs();
  if (now - logged_ms >= kCorrectionLogMs) {
    logged_ms = now;
    APP_LOG(1, "DoAudioResampleSt::FollowClock")
        << source << " clock: correcting " << correction << " ppm, " << follower.Rate()
        << " ppm of it for the device's rate";
  }
}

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

EncodeAudio::EncodeAudio()
    : EncodeAudio([] { return static_cast<uint32_t>(PTSHelper::Instance().GetPTS()); }) {}

EncodeAudio::EncodeAudio(Clock clock) : clock_(std::move(clock)) {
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
  Bus::Subscribe(EVT_LIVE_STARTED, self, &EncodeAudio::HandleLiveStarted);
  Bus::Subscribe(EVT_LIVE_STOPPED, self, &EncodeAudio::HandleLiveStopped);
  Bus::Subscribe(CMD_STOP_LIVE, self, &EncodeAudio::HandleStopLive);
}

void EncodeAudio::Shutdown() {
  stop_.store(true);
  { Vorlan::MutexLock lock(rest_mutex_); }  // a waiter between its test and its wait hears it
  rest_signal_.notify_all();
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
  Vorlan::MutexLock lock(mic_mutex_);
  // Asked under the queue's lock: once the encode thread has emptied the queue at a live's end,
  // nothing is queued after it until the next live.
  if (Resting()) return;
  const uint32_t arrival = clock_();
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
  Vorlan::MutexLock lock(sys_mutex_);
  if (Resting()) return;
  const uint32_t arrival = clock_();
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

void EncodeAudio::HandleLiveStarted(uint64_t live, std::nullptr_t) {
  if (!live_.Started(live)) return;
  {
    // Under the lock: a waiter between its test and its wait hears it, and a pass of the live
    // before ends at it even when that live's end and this start came between two of its looks.
    Vorlan::MutexLock lock(rest_mutex_);
    ++starts_;
  }
  rest_signal_.notify_all();
}

// What a live left queued is not the next one's; the handlers queue nothing more until a live
// runs again (they ask under the queues' locks).
void EncodeAudio::HandleLiveStopped(uint64_t live, std::nullptr_t) {
  if (live_.Stopped(live)) ClearQueues();
}

void EncodeAudio::HandleStopLive(const std::shared_ptr<bool>& result, std::nullptr_t) {
  // A stop without a result holder is the RTP output's own, after its EVT_LIVE_STOPPED, which
  // names the live it ends; unnamed, it would also end a live started since.
  if (!result) return;
  live_.StoppedAll();
  ClearQueues();
}

bool EncodeAudio::Resting() const { return !live_.Live(); }

void EncodeAudio::ClearQueues() {
  {
    Vorlan::MutexLock lock(mic_mutex_);
    mic_queue_.clear();
  }
  Vorlan::MutexLock lock(sys_mutex_);
  sys_queue_.clear();
}

bool EncodeAudio::RestUntilLive(uint64_t& live) {
  Vorlan::UniqueMutexLock lock(rest_mutex_);
  while (!stop_.load() && Resting()) rest_signal_.wait(lock);
  live = starts_;
  return !stop_.load();
}

bool EncodeAudio::NewerLive(uint64_t live) {
  Vorlan::MutexLock lock(rest_mutex_);
  return starts_ != live;
}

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
  converter.FollowClock(out_len / (kChannels * 2), queued.arrival);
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
  if (!mixer_->Init()) {
    APP_LOG(2, "EncodeAudio::DoAudioMixer") << "Init audio mixer failed.";
    return nullptr;
  }
  const Pcm microphone = DoMicrophone();
  const Pcm system = DoSystemsound();
  if (!microphone && !system) return nullptr;
  if (microphone) {
    mixer_->mixer.PushInput1Data(reinterpret_cast<const unsigned char*>(microphone->data->data()),
                                static_cast<uint32_t>(microphone->data->size()));
  }
  if (system) {
    mixer_->mixer.PushInput2Data(reinterpret_cast<const unsigned char*>(system->data->data()),
                                static_cast<uint32_t>(system->data->size()));
  }
  unsigned char* data = nullptr;
  uint32_t len = 0;
  if (!mixer_->mixer.GetMixData(data, len)) return nullptr;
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
  Vorlan::SetCurrentThreadName(kThreadName);
  voxa::audio_encoder::AudioEncoder encoder;
  unsigned long input_samples = 0;
  unsigned long max_output = 0;
  const auto open = [&] {
    if (encoder.Init(kRate, kChannels, voxa::audio_encoder::PcmS16Interleaved, &input_samples,
                     &max_output))
      return true;
    APP_LOG(1, "EncodeAudio::EncodeThread") << "aac encode init faild";
    Bus::PublishAsync(REPORT_EXCEPTION, EventCode::kPcmEncodeFailed, Bus::Empty{});
    return false;
  };
  if (!open()) return;
  const size_t frame_size = input_samples * 2;
  std::vector<unsigned char> output(max_output);
  std::vector<int> frame(frame_size / sizeof(int) + 1);
  std::vector<unsigned char> accumulated;
  accumulated.reserve(frame_size);

  uint64_t live = 0;
  while (RestUntilLive(live)) {
    // A live of its own: the encoder opened again lets go of the sound it held back from the
    // live before, and the track starts now rather than filling the rest with silence; its
    // first rate report comes with its first frame.
    if (!open()) return;
    accumulated.clear();
    report_bytes_ = 0;
    last_report_ms_ = 0;
    AudioTimeline timeline(clock_());
    EncoderStamps stamps;
    mic_converter_.follower.Restart();
    sys_converter_.follower.Restart();
    // What one source had brought beyond the other into the mixer when the live before ended
    // would otherwise come first and stand that source late by as much for the whole live.
    mixer_ = std::make_unique<DoAudioMixerSt>();
    while (!stop_.load() && !Resting() && !NewerLive(live)) {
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
        const size_t silence = timeline.SilenceDue(clock_(), accumulated.size());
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
        stamps.Given(timeline.Next(input_samples), input_samples / kChannels);
        const int n = encoder.Encode(frame.data(), static_cast<unsigned>(input_samples),
                                     output.data(), static_cast<unsigned>(output.size()));
        if (n <= 0) continue;
        // The encoder's priming frame holds none of the input and would be stamped before the
        // track's start.
        const int64_t position = encoder.LastFramePosition();
        if (position < 0) continue;
        const uint32_t pts = stamps.At(position);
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
}
