/*
 * Reports CPU times and memory use by reading /proc and getrusage, converting to the units Windows
 * callers expect: 100 ns steps for times and bytes for memory. Failures return false.
 */
#include "platform/os/system_times.h"

#include <errno.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>

#include "platform/os/last_error.h"

namespace Platform {

namespace {

constexpr uint64_t kHundredNsPerSecond = 10000000;

// The value in kB of the line beginning with `name` in a /proc file of "Name:   123 kB" lines.
bool ReadKbField(const char* path, const char* name, uint64_t* value) {
  FILE* file = std::fopen(path, "re");
  if (!file) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  char line[256];
  const size_t length = std::strlen(name);
  bool found = false;
  while (!found && std::fgets(line, sizeof line, file)) {
    unsigned long long kb = 0;
    // Requiring the colon right after the name stops a prefix from matching, as "Active" would on
    // the line "Active(anon):".
    if (std::strncmp(line, name, length) == 0 && line[length] == ':' &&
        std::sscanf(line + length + 1, "%llu", &kb) == 1) {
      *value = kb * 1024;
      found = true;
    }
  }
  std::fclose(file);
  // The file was readable but held no such field, or no number after it.
  if (!found) SetLastError(kErrorInvalidData);
  return found;
}

// One second and 500000 microseconds become 15000000 units.
uint64_t FromTimeval(const timeval& t) {
  return static_cast<uint64_t>(t.tv_sec) * kHundredNsPerSecond +
         static_cast<uint64_t>(t.tv_usec) * 10;
}

}  // namespace

// Kernel time includes idle time, as on Windows, so busy time is kernel plus user minus idle. Any
// of the pointers may be null.
bool GetSystemTimes(uint64_t* idle, uint64_t* kernel, uint64_t* user) {
  FILE* file = std::fopen("/proc/stat", "re");
  if (!file) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  unsigned long long v[7] = {};  // user nice system idle iowait irq softirq
  const int read = std::fscanf(file, "cpu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1],
                               &v[2], &v[3], &v[4], &v[5], &v[6]);
  std::fclose(file);
  const long ticks = sysconf(_SC_CLK_TCK);
  if (read != 7 || ticks <= 0) {
    SetLastError(kErrorInvalidData);
    return false;
  }
  // With 100 ticks per second, each tick is worth 100000 units.
  const uint64_t scale = kHundredNsPerSecond / static_cast<uint64_t>(ticks);
  const uint64_t idleTicks = v[3] + v[4];
  if (idle) *idle = idleTicks * scale;
  if (kernel) *kernel = (v[2] + v[5] + v[6] + idleTicks) * scale;
  if (user) *user = (v[0] + v[1]) * scale;
  return true;
}

bool GetProcessTimes(uint64_t* kernel, uint64_t* user) {
  rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  if (kernel) *kernel = FromTimeval(usage.ru_stime);
  if (user) *user = FromTimeval(usage.ru_utime);
  return true;
}

bool GlobalMemoryStatusEx(MemoryStatus* status) {
  if (!status) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  uint64_t total = 0, available = 0;
  // A zero total is refused because the load below divides by it.
  if (!ReadKbField("/proc/meminfo", "MemTotal", &total) ||
      !ReadKbField("/proc/meminfo", "MemAvailable", &available) || total == 0)
    return false;
  status->totalPhys = total;
  status->availPhys = available;
  // The min keeps the unsigned subtraction from wrapping if available exceeds total. A total of
  // 8000 with 2000 available gives 75.
  status->memoryLoad =
      static_cast<uint32_t>(100 * (total - std::min(available, total)) / total);
  return true;
}

bool GetProcessMemoryInfo(ProcessMemoryCounters* counters) {
  if (!counters) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  // If the second read fails, workingSetSize has already been overwritten.
  return ReadKbField("/proc/self/status", "VmRSS", &counters->workingSetSize) &&
         ReadKbField("/proc/self/status", "VmHWM", &counters->peakWorkingSetSize);
}

}  // namespace Platform
