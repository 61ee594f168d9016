#pragma once
// Sound capture from microphones and from what the computer plays (loopback).
// Sample-format codes: 1 = unsigned 8-bit, 2 = signed 16-bit, 8 = signed 32-bit, little-endian,
// channels interleaved.
//
// Buffers arrive on the library's own capture thread, about 10 ms of sound each. Stop and the
// destructors end that thread and wait for it, so no callback runs after they return; a callback
// must therefore not call Stop or destroy its own capture object.
//
// A running capture outlives its sound server: when the server goes away no buffer arrives, the
// capture tries to record the same source again twice a second, and buffers resume once the
// server (and the source) are back. The library logs the loss and the return, not the tries.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/library_log.h"

#define VOXA_AUDIO_CAPTURE_API __attribute__((visibility("default")))

namespace voxa {

// Receives the library's log lines: level 1 information, 2 warning, 3 error; texts are UTF-8.
using VoxaAudioCaptureLogCallback = Platform::LogCallback;

// Installs the process-wide sink (null drops the lines).
VOXA_AUDIO_CAPTURE_API void SetVoxaAudioCaptureLogCallback(VoxaAudioCaptureLogCallback callback);

namespace audio_capture {

enum AudioDeviceType : int {
  Microphone = 1,
};

struct AudioDeviceInfo {
  int32_t index = 0;         // the sound server's index of the device
  std::wstring name;         // what a user reads
  std::wstring id;           // the sound server's name of the device
  bool loopback = false;     // a record for loopback capture
  int32_t channels = 0;      // the device's own form; informational
  int32_t rate = 0;
  int32_t format = 0;        // sample-format code
  int32_t reserved = 0;
};

// data, size in bytes, sample-format code, channel count, rate in Hz. data is valid only during
// the call.
using PcmCallback =
    std::function<void(const unsigned char*, unsigned, unsigned long, unsigned, unsigned)>;

// Lists the devices of one type present at the moment of each call.
class VOXA_AUDIO_CAPTURE_API AudioDeviceEnumerate {
 public:
  explicit AudioDeviceEnumerate(AudioDeviceType type);
  ~AudioDeviceEnumerate();
  // Empty when the sound server cannot be reached.
  std::vector<AudioDeviceInfo> GetDeviceInfoCollection();

 private:
  AudioDeviceType type_;
};

class CaptureStream;

// Captures one microphone. Start and Stop may be called from any thread, one at a time.
class VOXA_AUDIO_CAPTURE_API MicrophoneCapture {
 public:
  MicrophoneCapture();
  ~MicrophoneCapture();
  MicrophoneCapture(const MicrophoneCapture&) = delete;
  MicrophoneCapture& operator=(const MicrophoneCapture&) = delete;

  // Set before Start; the callback of a running capture is not replaced.
  void RegisterDataCallback(PcmCallback callback);
  // Starts capturing the microphone whose id the record names (a running capture is stopped
  // first). false when no microphone of that id is present - a record without an id included,
  // so a vanished microphone is never replaced by another one - or when capture cannot start.
  // mode is reserved (callers pass 2).
  bool Start(const AudioDeviceInfo& device, unsigned long mode);
  // Harmless when nothing runs.
  void Stop();

 private:
  PcmCallback callback_;
  std::unique_ptr<CaptureStream> stream_;
};

// Captures the sound being played. A record without an id captures the default output device.
class VOXA_AUDIO_CAPTURE_API LookbackCapture {
 public:
  LookbackCapture();
  ~LookbackCapture();
  LookbackCapture(const LookbackCapture&) = delete;
  LookbackCapture& operator=(const LookbackCapture&) = delete;

  void RegisterDataCallback(PcmCallback callback);
  // Runs until Stop or destruction; false when capture cannot start. mode is reserved (2).
  // quiet: a start that fails is not logged (a retry whose caller reports the state itself).
  bool Start(const AudioDeviceInfo& device, unsigned long mode, bool quiet = false);
  void Stop();

 private:
  PcmCallback callback_;
  std::unique_ptr<CaptureStream> stream_;
};

// Waits for the sound server on a thread of its own, for a capture that could not start because
// the server did not answer: it tries to reach the server at growing intervals (first, doubling
// up to longest), quietly, and each time the server answers it calls `attempt` on that thread;
// the wait ends when `attempt` returns true. Destruction ends a wait under way (also one inside a
// connection attempt) and waits for the thread, so `attempt` must not destroy its own waiter.
class VOXA_AUDIO_CAPTURE_API SoundServerWait {
 public:
  SoundServerWait(std::function<bool()> attempt, std::chrono::milliseconds first,
                  std::chrono::milliseconds longest);
  ~SoundServerWait();
  SoundServerWait(const SoundServerWait&) = delete;
  SoundServerWait& operator=(const SoundServerWait&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Whether the sound server answers now (a quiet connection attempt of at most `limit`).
VOXA_AUDIO_CAPTURE_API bool SoundServerAnswers(std::chrono::milliseconds limit);

}  // namespace audio_capture
}  // namespace voxa
