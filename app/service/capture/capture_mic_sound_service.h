#pragma once
// The microphone: lists the microphones for the front end, keeps the one it chose, opens and
// closes it on the front end's switch, publishes every PCM buffer on MEDIA_MIC_PCM (synchronously,
// on the capture library's thread) and reports a microphone that stops delivering. Made once by
// the service list; the bus, the timer and the capture library keep it alive. An open microphone
// whose sound server goes away is reported by the watchdog; the library records it again once
// the server is back, and the watchdog's report ends with the first buffer.
//
// Opens and closes run one at a time (open_mutex_), so a switch, an enable and a removal arriving
// together leave the microphone in the state the last of them asked for.
//
// An open that fails because the sound server does not answer (not up yet, or restarting) is
// reported as any failed open, and the microphone is opened again once the server answers, on a
// pool worker, unless a close, switch or enable came in between.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "bus/common_error_msg.h"
#include "bus/records.h"
#include "foundation/thread/thread_annotations.h"
#include "service/service_base.h"
#include "voxa_audio_capture/audio_capture.h"

class CaptureMicSoundService : public ServiceBase,
                               public std::enable_shared_from_this<CaptureMicSoundService> {
 public:
  CaptureMicSoundService();
  ~CaptureMicSoundService() override;
  void Init() override;

  void HandleGetMicList(const std::shared_ptr<AudioCap>& list, std::nullptr_t);
  void HandleSwitchMic(const AudioDevice& device, const std::shared_ptr<CommonErrorMsg>& result);
  void HandleMicEnable(bool enable, std::nullptr_t);
  void HandleMicRemoved(std::nullptr_t, std::nullptr_t);

 private:
  void OpenMicphone() EXCLUDES(open_mutex_);
  void CloseMicphone() REQUIRES(open_mutex_) EXCLUDES(mutex_);
  voxa::audio_capture::AudioDeviceInfo FindMicrophone(const std::wstring& id);
  void PcmCallback(const unsigned char* data, unsigned size, unsigned long format,
                   unsigned channels, unsigned rate);
  void PcmCallbackCheckTask();
  void WaitForSoundServer() REQUIRES(open_mutex_);
  void ReopenAfterWait(uint64_t generation);

  Vorlan::Mutex open_mutex_;  // held for a whole open or close; taken before mutex_
  Vorlan::Mutex mutex_ ACQUIRED_AFTER(open_mutex_);
  std::shared_ptr<voxa::audio_capture::MicrophoneCapture> capture_;
  std::shared_ptr<voxa::audio_capture::AudioDeviceEnumerate> enumerate_;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> opened_{false};
  std::atomic<int64_t> last_callback_ms_{0};
  // The watchdog reports each stall once, not at every run; a buffer ends the stall.
  std::atomic<bool> stall_reported_{false};
  std::wstring chosen_name_ GUARDED_BY(mutex_);
  std::wstring chosen_id_ GUARDED_BY(mutex_);
  // Every close ends the wait for the sound server and makes a reopen it scheduled stale.
  std::unique_ptr<voxa::audio_capture::SoundServerWait> wait_ GUARDED_BY(open_mutex_);
  std::atomic<uint64_t> generation_{0};
};
