#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "voxa_audio_resample/audio_resample.h"

namespace voxa {
namespace audio_mixer {

// The mixer's working state: per input an optional converter, a volume and a growing byte
// buffer of 44100 Hz stereo 16-bit PCM; three 1 MiB result arrays. Everything a call needs is
// allocated at creation, so pushing and mixing allocate nothing while buffers stay within 1 MiB.
// Owned by one PCMMixer and used by one thread at a time.
class PCMMixerImpl {
 public:
  PCMMixerImpl();
  ~PCMMixerImpl();
  PCMMixerImpl(const PCMMixerImpl&) = delete;
  PCMMixerImpl& operator=(const PCMMixerImpl&) = delete;

  bool InitInput1Filter(uint32_t rate, uint32_t channels, uint32_t format);
  bool InitInput2Filter(uint32_t rate, uint32_t channels, uint32_t format);
  void SetVolumes(float input1VolumeDb, float input2VolumeDb);

  void PushInput1Data(const unsigned char* data, uint32_t len);
  void PushInput2Data(const unsigned char* data, uint32_t len);
  bool GetMixData(unsigned char*& data, uint32_t& len);

 private:
  struct Input {
    std::shared_ptr<audio_resample::AudioResample> resampler;  // empty: already in mix form
    float volume_db = 0;
    std::vector<unsigned char> buffer;  // its size is the capacity
    uint32_t length = 0;                // whole frames only, at the front of buffer
    unsigned char partial[4] = {};      // the start of a frame split across pushes
    uint32_t partial_length = 0;
    uint32_t tick = 0;                  // last push, 0 = none yet
    uint32_t last_passed_alone = 0;     // last time this input went out alone, 0 = never
    bool set_up = false;                // a set-up of this input has succeeded
  };

  bool InitFilter(Input& input, const char* function, uint32_t rate, uint32_t channels,
                  uint32_t format);
  void Push(Input& input, const unsigned char* data, uint32_t len);
  void DoFilter(Input& input, const unsigned char* data, uint32_t len);
  void Append(Input& input, const unsigned char* bytes, uint32_t len);
  bool PassAlone(Input& waiting, Input& silent, unsigned char* scratch, const char* text,
                 unsigned char*& data, uint32_t& len);

  Input input1_;
  Input input2_;
  std::vector<unsigned char> scratch1_;
  std::vector<unsigned char> scratch2_;
  std::vector<unsigned char> mix_output_;
};

}  // namespace audio_mixer
}  // namespace voxa
