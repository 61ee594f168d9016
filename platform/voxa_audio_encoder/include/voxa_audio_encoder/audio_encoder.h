#pragma once
// AAC-LC encoding of interleaved PCM into raw AAC frames (no ADTS header; the stream's
// AudioSpecificConfig follows from the rate and channels given to Init).
#include <memory>

#include "platform/os/library_log.h"

#define VOXA_AUDIO_ENCODER_API __attribute__((visibility("default")))

namespace voxa {

// Receives the library's log lines: level 1 information, 2 warning, 3 error; texts are UTF-8.
using VoxaAudioEncoderLogCallback = Platform::LogCallback;

// Installs the process-wide sink (null drops the lines).
VOXA_AUDIO_ENCODER_API void SetVoxaAudioEncoderLogCallback(VoxaAudioEncoderLogCallback callback);

namespace audio_encoder {

enum AACEncPcmType : int {
  PcmS16Interleaved = 1,  // signed 16-bit, little-endian, channels interleaved
};

// One AAC encoder at 128 kbit/s. Not thread-safe: one thread at a time.
class VOXA_AUDIO_ENCODER_API AudioEncoder {
 public:
  AudioEncoder();
  ~AudioEncoder();
  AudioEncoder(const AudioEncoder&) = delete;
  AudioEncoder& operator=(const AudioEncoder&) = delete;

  // (Re)opens the encoder. On true, inputSamples is the number of 16-bit samples (all channels
  // together) that make one AAC frame, and maxOutputBytes the largest frame Encode can write.
  bool Init(unsigned long rate, unsigned channels, AACEncPcmType type, unsigned long* inputSamples,
            unsigned long* maxOutputBytes);

  // pcm holds exactly inputSamples 16-bit samples (the pointer type is historical; the bytes are
  // read as int16_t). Returns the size of the AAC frame written to out, 0 while the encoder
  // primes (its first frames come out later), or -1 on error: not open, a sample count other
  // than inputSamples, or an out buffer too small for the frame (that frame is lost).
  int Encode(int* pcm, unsigned samples, unsigned char* out, unsigned outSize);

  // Where the frame the last Encode wrote begins in the input: the sample (per channel) counted
  // from the first one handed in since Init. The encoder's delay puts it before the samples of
  // that call (its first frame begins before the first sample: negative). 0 before any frame.
  long long LastFramePosition() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace audio_encoder
}  // namespace voxa
