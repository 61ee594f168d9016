#include <chrono>
#include <thread>

#include "foundation/system/sleep.h"

namespace Vorlan {

void SleepSeconds(uint64_t seconds) {
  // Whole seconds without the 32-bit millisecond wrap of the Windows call.
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

}  // namespace Vorlan
