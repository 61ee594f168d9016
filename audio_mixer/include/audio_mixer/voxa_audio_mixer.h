#pragma once
#include "audio_mixer/audio_mixer_export.h"

namespace voxa {

// Receives the mixer's log lines: source name, line, function, level (1 information, 2 warning,
// 3 error) and text. Texts with Chinese characters arrive encoded in GBK.
using VoxaAudioMixerLogCallback = void (*)(const char* file, int line, const char* function,
                                           int level, const char* text);

// Installs the process-wide sink (null uninstalls) and writes one line through it. Install it
// before mixers are used; lines started before that are dropped.
VOXA_AUDIO_MIXER_API void SetVoxaAudioMixerLogCallback(VoxaAudioMixerLogCallback callback);

}  // namespace voxa
