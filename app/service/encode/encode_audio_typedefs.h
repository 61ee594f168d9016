#pragma once
// The audio encoder's two helpers, both used on its encode thread only.
#include <cstddef>
#include <cstdint>

#include "audio_mixer/audio_mixer.h"
#include "service/encode/clock_follower.h"
#include "voxa_audio_resample/audio_resample.h"

// The converter of one source to 44100 Hz, 2 channels, 16-bit. It opens on the first frame and
// reopens whenever a frame comes in another form. Its output rate is variable from the start:
// the clock follower steers it so that the source's sound keeps pace with the media clock.
struct DoAudioResampleSt {
  explicit DoAudioResampleSt(const char* source);

  voxa::audio_resample::AudioResample resample;
  bool opened = false;
  uint32_t format = 0;
  uint32_t channels = 0;
  uint32_t rate = 0;
  const char* source;  // "Microphone" or "Systemsound", for the log
  ClockFollower follower;
  double correction = 0;       // ppm, as the converter converts now
  uint64_t steps_logged = 0;
  int64_t logged_ms = 0;       // steady-clock ms of the last line on the correction

  // true when the converter converts from this form now.
  bool InitResamplesAndFile(uint32_t format, uint32_t channels, uint32_t rate);
  // Tells the follower of `samples` sample frames converted for sound that ended at `arrival`
  // and converts at what it answers.
  void FollowClock(size_t samples, uint32_t arrival);
};

// The mixer of microphone (input 1, 0 dB) and system sound (input 2, -8 dB), set up once.
struct DoAudioMixerSt {
  voxa::audio_mixer::PCMMixer mixer;
  bool initialised = false;

  bool Init();
};
