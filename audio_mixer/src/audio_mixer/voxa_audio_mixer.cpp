/*
 * Installs the sink before logging, because a log line captures whichever sink is current when it
 * starts.
 */
#include "audio_mixer/voxa_audio_mixer.h"

#include "audio_mixer_impl/mixer_log.h"

namespace voxa {

void SetVoxaAudioMixerLogCallback(VoxaAudioMixerLogCallback callback) {
  audio_mixer::InstallLogCallback(callback);
  VOXA_MIXER_LOG("voxa_audio_mixer", "voxa::SetVoxaAudioMixerLogCallback", 1)
      << "SetVoxaAudioMixerLogCallback";
}

}  // namespace voxa
