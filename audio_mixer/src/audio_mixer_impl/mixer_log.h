#pragma once
#include <sstream>

#include "audio_mixer/voxa_audio_mixer.h"

namespace voxa {
namespace audio_mixer {

// The process-wide sink, null until one is installed.
VoxaAudioMixerLogCallback CurrentLogCallback();
void InstallLogCallback(VoxaAudioMixerLogCallback callback);

// One log line, built like a stream and handed to the sink that was installed when the line was
// started; dropped when there was none.
class MixerLogLine {
 public:
  MixerLogLine(const char* source, int line, const char* function, int level);
  ~MixerLogLine();
  MixerLogLine(const MixerLogLine&) = delete;
  MixerLogLine& operator=(const MixerLogLine&) = delete;

  template <typename T>
  MixerLogLine& operator<<(const T& value) {
    if (callback_) text_ << value;
    return *this;
  }

 private:
  VoxaAudioMixerLogCallback callback_;
  const char* source_;
  int line_;
  const char* function_;
  int level_;
  std::ostringstream text_;
};

}  // namespace audio_mixer
}  // namespace voxa

#define VOXA_MIXER_LOG(source, function, level) \
  ::voxa::audio_mixer::MixerLogLine(source, __LINE__, function, level)
