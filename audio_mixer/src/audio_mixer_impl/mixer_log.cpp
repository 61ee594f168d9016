/*
 * Keeps the process-wide log sink in an atomic pointer and delivers each line to it when the line
 * object is destroyed.
 */
#include "audio_mixer_impl/mixer_log.h"

#include <atomic>

namespace voxa {
namespace audio_mixer {
namespace {

std::atomic<VoxaAudioMixerLogCallback> g_callback{nullptr};

}  // namespace

VoxaAudioMixerLogCallback CurrentLogCallback() { return g_callback.load(); }

void InstallLogCallback(VoxaAudioMixerLogCallback callback) { g_callback.store(callback); }

MixerLogLine::MixerLogLine(const char* source, int line, const char* function, int level)
    : callback_(CurrentLogCallback()), source_(source), line_(line), function_(function),
      level_(level) {}

MixerLogLine::~MixerLogLine() {
  // Runs at the end of the logging statement, after the last <<. The text pointer is valid only
  // during this call.
  if (callback_) callback_(source_, line_, function_, level_, text_.str().c_str());
}

}  // namespace audio_mixer
}  // namespace voxa
