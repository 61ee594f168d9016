#pragma once
#include <cstdint>

namespace voxa {
namespace audio_mixer {

// Milliseconds on a 32-bit count that wraps after about 49.7 days, as the system's tick count.
using TickFunction = uint32_t (*)();

uint32_t MixerTickCount();

// Replaces the clock every mixer reads (null restores the system's); returns the previous one.
// Lets tests drive the silence rules and the wrap without waiting.
TickFunction SetMixerTickFunction(TickFunction function);

}  // namespace audio_mixer
}  // namespace voxa
