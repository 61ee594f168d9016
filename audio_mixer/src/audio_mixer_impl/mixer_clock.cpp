/*
 * Gives all mixers one process-wide millisecond clock, read through an atomic function pointer
 * that can be swapped at run time.
 */
#include "audio_mixer_impl/mixer_clock.h"

#include <atomic>
#include <chrono>

namespace voxa {
namespace audio_mixer {
namespace {

uint32_t SystemTickCount() {
  const auto since_start = std::chrono::steady_clock::now().time_since_epoch();
  // The cast keeps the low 32 bits, so 4294967296 ms reads as 0.
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count());
}

std::atomic<TickFunction> g_tick_function{SystemTickCount};

}  // namespace

uint32_t MixerTickCount() { return g_tick_function.load()(); }

TickFunction SetMixerTickFunction(TickFunction function) {
  return g_tick_function.exchange(function ? function : SystemTickCount);
}

}  // namespace audio_mixer
}  // namespace voxa
