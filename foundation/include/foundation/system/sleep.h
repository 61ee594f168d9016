#pragma once
#include <cstdint>

namespace Vorlan {

// Blocks the calling thread for `seconds` whole seconds; 0 returns at once.
void SleepSeconds(uint64_t seconds);

}  // namespace Vorlan
