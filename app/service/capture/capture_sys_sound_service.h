#pragma once
// What the computer plays (loopback capture), started once at Init and never stopped. Every
// buffer goes out on MEDIA_SYS_PCM synchronously on the capture library's thread, as captured,
// as silence of the same size, or not at all, by the desktop and microphone switches (read
// without a lock, hence atomic). The library's log sink is installed by the microphone service.
// A sound server that goes away and comes back is found again by the library itself; one that
// does not answer at Init (not up yet), or answers without an output device yet, is waited for on
// a thread of the library, and the capture starts once it can. The encoder goes on with silence
// meanwhile.
#include <atomic>
#include <memory>

#include "service/service_base.h"
#include "voxa_audio_capture/audio_capture.h"

class CaptureSysSoundService : public ServiceBase,
                               public std::enable_shared_from_this<CaptureSysSoundService> {
 public:
  ~CaptureSysSoundService() override;
  void Init() override;

  void HandleDesktopEnable(bool enable, std::nullptr_t);
  void HandleMicEnable(bool enable, std::nullptr_t);

  // Ends the capture for an orderly end of the process: no buffer arrives after it returns.
  void Shutdown();

 private:
  void StartSystemSound();
  void PcmCallback(const unsigned char* data, unsigned size, unsigned long format,
                   unsigned channels, unsigned rate);

  bool TryStart(bool quiet);

  std::shared_ptr<voxa::audio_capture::LookbackCapture> capture_;
  // Set while the capture waits for the sound server; its attempts start the capture (the
  // library's Start and Stop run one at a time: Shutdown ends the wait before it stops).
  std::unique_ptr<voxa::audio_capture::SoundServerWait> wait_;
  std::atomic<bool> desktop_enabled_{false};
  std::atomic<bool> mic_enabled_{false};
};
