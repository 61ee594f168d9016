#pragma once
#include <cstdint>
#include <memory>

#include "audio_mixer/audio_mixer_export.h"

namespace voxa {
namespace audio_mixer {

// Input forms use the system's sample-format codes: 1 = 8-bit, 2 = 16-bit, 8 = 32-bit samples.
struct MixConfiguration {
  uint32_t input1Rate;
  uint32_t input1Channels;
  uint32_t input1Format;
  float input1VolumeDb;
  uint32_t input2Rate;
  uint32_t input2Channels;
  uint32_t input2Format;
  float input2VolumeDb;
};

enum class InitResult : int {
  Failed = 1,     // setting up an input failed
  Unchanged = 2,  // both inputs kept their form; the volumes were applied
  Changed = 3,    // at least one input was (re)set up; the volumes were applied
};

class PCMMixerImpl;

// Mixes two PCM inputs into 44100 Hz, 2-channel, 16-bit output: each input is converted to that
// form, scaled by its own volume, and the two are averaged sample by sample. When one input
// stays silent for more than 1000 ms, or 163840 bytes wait on the other, that other input is
// passed on alone. Not thread-safe: one thread at a time. TryInit comes first; until then pushes
// are ignored and GetMixData has nothing.
class VOXA_AUDIO_MIXER_API PCMMixer {
 public:
  PCMMixer();
  ~PCMMixer();
  PCMMixer(const PCMMixer&) = delete;
  PCMMixer& operator=(const PCMMixer&) = delete;

  // Sets up each input whose rate, channels or format changed, then applies both volumes.
  InitResult TryInit(const MixConfiguration& configuration);

  // len bytes of PCM in that input's configured form.
  void PushInput1Data(const unsigned char* data, uint32_t len);
  void PushInput2Data(const unsigned char* data, uint32_t len);

  // true with the next block of output; data points into the mixer and stays valid until the
  // next GetMixData or the mixer's destruction. false when nothing is ready (data and len
  // untouched).
  bool GetMixData(unsigned char*& data, uint32_t& len);

 private:
  std::unique_ptr<PCMMixerImpl> impl_;  // made by the first TryInit
  MixConfiguration applied_;  // forms set up so far; the volume fields stay 0
};

}  // namespace audio_mixer
}  // namespace voxa
