#include "platform/os/tick_count.h"

#include <time.h>

namespace Platform {

uint32_t GetTickCount() {
  timespec now{};
  // Boot time counts suspended time too, as the system's tick count does.
  clock_gettime(CLOCK_BOOTTIME, &now);
  const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

}  // namespace Platform
