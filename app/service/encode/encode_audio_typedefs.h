#pragma once
// The audio encoder's two helpers, both used on its encode thread only.
#include <cstdint>

#include "audio_mixer/audio_mixer.h"
#include "voxa_audio_resample/audio_resample.h"

// The converter of one source to 44100 Hz, 2 channels, 16-bit. It opens on the first frame and
// reopens whenever a frame comes in another form.
struct DoAudioResampleSt {
  voxa::audio_resample::AudioResample resample;
  bool opened = false;
  uint32_t format = 0;
  uint32_t channels = 0;
  uint32_t rate = 0;

  // true when the converter converts from this form now.
  bool InitResamplesAndFile(uint32_t format, uint32_t channels, uint32_t rate);
};

// The mixer of microphone (input 1, 0 dB) and system sound (input 2, -8 dB), set up once.
struct DoAudioMixerSt {
  voxa::audio_mixer::PCMMixer mixer;
  bool initialised = false;

  bool Init();
};
