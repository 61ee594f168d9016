#pragma once
// Sample-rate, channel and sample-format conversion of interleaved PCM.
// Sample-format codes: 1 = unsigned 8-bit, 2 = signed 16-bit, 8 = signed 32-bit, little-endian.
#include <cstdint>
#include <memory>

#include "platform/os/library_log.h"

#define VOXA_AUDIO_RESAMPLE_API __attribute__((visibility("default")))

namespace voxa {

// Receives the library's log lines: level 1 information, 2 warning, 3 error; texts are UTF-8.
using VoxaAudioResampleLogCallback = Platform::LogCallback;

// Installs the process-wide sink (null drops the lines). Install it before converters are used.
VOXA_AUDIO_RESAMPLE_API void SetVoxaAudioResampleLogCallback(VoxaAudioResampleLogCallback callback);

namespace audio_resample {

struct ResampleCfg {
  uint32_t inChannels;
  uint32_t inRate;
  uint32_t inFormat;
  uint32_t outChannels;
  uint32_t outRate;
  uint32_t outFormat;
  uint32_t reserved;  // callers pass 1; not interpreted
};

// One converter from one input form to one output form. Not thread-safe: one thread at a time.
// The output of DoResample belongs to the converter and stays valid until its next call.
class VOXA_AUDIO_RESAMPLE_API AudioResample {
 public:
  AudioResample();
  ~AudioResample();
  AudioResample(const AudioResample&) = delete;
  AudioResample& operator=(const AudioResample&) = delete;

  // (Re)opens the converter for cfg; samples held from the earlier form are discarded. false
  // leaves the converter as it was: still converting the form last opened, or closed.
  bool OpenResample(const ResampleCfg& cfg);

  // Converts inLen bytes. A trailing partial frame is held back and completed by the next call,
  // so pushes of any length keep the sample alignment. The converter keeps a few samples of
  // filter delay; flush true drains them, as at the end of a stream (the filter is padded, so a
  // stream that goes on after a flush has a seam there). Output may be empty (outLen 0) while it
  // fills.
  // false when the converter is not open or the conversion fails; out and outLen are then
  // untouched.
  bool DoResample(const unsigned char* in, unsigned int inLen, unsigned char*& out,
                  unsigned int& outLen, bool flush);

  // Makes the output rate variable and sets it ppm parts per million above (+) or below (-) the
  // nominal: ppm more (or fewer) output samples for the same input, spread evenly over the
  // samples, so the sound is stretched or squeezed by that much without a step (a source whose
  // clock runs slow against the one its sound must follow is stretched by how slow it runs).
  // The correction holds until set again, across reopenings too; it may be set before the first
  // OpenResample, which is where to set it first (0 is fine): a converter opened variable runs
  // its filter from its first sample, while one made variable later loses the filter's few
  // samples of delay at that point (a seam). false for a correction beyond kMaxRateCorrectionPpm
  // or not a number, which changes nothing.
  static constexpr double kMaxRateCorrectionPpm = 10000;
  bool SetRateCorrection(double ppm);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace audio_resample
}  // namespace voxa
