#include "service/capture/capture_sys_sound_service.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "app_log.h"
#include "bus/report_texts.h"
#include "bus/topics.h"

namespace {
constexpr unsigned long kUnsigned8Bit = 1;
// How often a capture that could not start tries again: from soon to every 2 s.
constexpr std::chrono::milliseconds kFirstRetry{250};
constexpr std::chrono::milliseconds kLongestRetry{2000};
}  // namespace

CaptureSysSoundService::~CaptureSysSoundService() { Shutdown(); }

void CaptureSysSoundService::Init() {
  using namespace std::placeholders;
  capture_ = std::make_shared<voxa::audio_capture::LookbackCapture>();
  // The capture thread never outlives the service: the destructor stops it first.
  capture_->RegisterDataCallback(std::bind(&CaptureSysSoundService::PcmCallback, this, _1, _2, _3, _4, _5));
  auto self = shared_from_this();
  Bus::Subscribe(CMD_DESKTOP_ENABLE, self, &CaptureSysSoundService::HandleDesktopEnable);
  Bus::Subscribe(CMD_MICROPHONE_ENABLE, self, &CaptureSysSoundService::HandleMicEnable);
  StartSystemSound();
}

void CaptureSysSoundService::HandleDesktopEnable(bool enable, std::nullptr_t) {
  desktop_enabled_.store(enable);
}

void CaptureSysSoundService::HandleMicEnable(bool enable, std::nullptr_t) {
  mic_enabled_.store(enable);
}

void CaptureSysSoundService::Shutdown() {
  wait_.reset();
  if (capture_) capture_->Stop();
}

bool CaptureSysSoundService::TryStart(bool quiet) {
  // No device named: the default output device. The library reads the loopback flag.
  voxa::audio_capture::AudioDeviceInfo device;
  device.loopback = true;
  device.reserved = 0;
  if (!capture_->Start(device, 2, quiet)) return false;
  Bus::PublishAsync(REPORT_EXCEPTION, EventCode::kStartSystemCaptureSuccess, Bus::Empty{});
  return true;
}

void CaptureSysSoundService::StartSystemSound() {
  if (TryStart(false)) return;
  APP_LOG(2, "CaptureSysSoundService::StartSystemSound") << "start sys capture failed.";
  Bus::PublishAsync(REPORT_EXCEPTION, EventCode::kStartSystemCaptureFailed, Bus::Empty{});
  // Most often the sound server is not up yet (the program started before the desktop session):
  // the capture starts once it answers and has an output device, which a server just started may
  // lack for a while. The wait is quiet; the line above says it began.
  wait_ = std::make_unique<voxa::audio_capture::SoundServerWait>(
      [this] { return TryStart(true); }, kFirstRetry, kLongestRetry);
}

void CaptureSysSoundService::PcmCallback(const unsigned char* data, unsigned size,
                                         unsigned long format, unsigned channels, unsigned rate) {
  const bool desktop = desktop_enabled_.load();
  const bool microphone = mic_enabled_.load();
  // With the microphone alone the encoder reads no system sound at all.
  if (!desktop && microphone) return;
  auto frame = std::make_shared<AudioFrame>();
  frame->format = static_cast<uint32_t>(format);
  frame->channels = channels;
  frame->rate = rate;
  frame->data = std::make_shared<std::string>(reinterpret_cast<const char*>(data), size);
  // Both switches off: the stream keeps running, silent. Unsigned 8-bit sound is silent at 0x80;
  // zero bytes there would be the loudest negative level.
  if (!desktop) {
    std::memset(&(*frame->data)[0], format == kUnsigned8Bit ? 0x80 : 0, frame->data->size());
  }
  Bus::Publish(MEDIA_SYS_PCM, frame, nullptr);
}
