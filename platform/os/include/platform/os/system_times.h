#pragma once
// The processor-time and memory figures the program samples, as the Windows calls give them,
// from /proc and getrusage. Times are 64-bit counts of 100 ns summed over all processors. On
// failure the calls return false and set the thread's last error (last_error.h).
#include <cstdint>

namespace Platform {

// GetSystemTimes: idle = idle + iowait; kernel = system + irq + softirq + idle + iowait (the
// Windows kernel time includes the idle time); user = user + nice (from /proc/stat).
bool GetSystemTimes(uint64_t* idle, uint64_t* kernel, uint64_t* user);
// GetProcessTimes of the current process: system and user time of all its threads.
bool GetProcessTimes(uint64_t* kernel, uint64_t* user);

struct MemoryStatus {
  uint32_t memoryLoad = 0;  // percent of physical memory in use: 100 x (total - available) / total
  uint64_t totalPhys = 0;   // bytes (MemTotal)
  uint64_t availPhys = 0;   // bytes (MemAvailable)
};
// GlobalMemoryStatusEx, from /proc/meminfo.
bool GlobalMemoryStatusEx(MemoryStatus* status);

struct ProcessMemoryCounters {
  uint64_t workingSetSize = 0;  // bytes resident (VmRSS)
  uint64_t peakWorkingSetSize = 0;  // VmHWM
};
// GetProcessMemoryInfo of the current process, from /proc/self/status.
bool GetProcessMemoryInfo(ProcessMemoryCounters* counters);

}  // namespace Platform
