#pragma once
// The crash-dump library's stand-in. InitSDK arms the process: a fault (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT) on any thread writes a report into the dump folder and the process then dies
// by the same signal. The report holds the signal, the fault address, the registers, a backtrace
// with function names, the ids of CrashInfo, the extra information and the crash message. The
// handler runs on an alternate stack (the arming thread's; other threads' stack overflows are
// not caught) and uses async-signal-safe calls only; the crash callback runs inside it, so it
// must be async-signal-safe too (no locks, no allocation, no ordinary logging).
//
// Dump types are the Windows minidump flags; a type holding memory contents (full memory,
// private read-write memory) also asks the system for a core file.
#include <cstdint>
#include <string>

struct CrashInfo {
  char16_t appId[64];
  char16_t appVersion[64];
  char16_t deviceId[64];
  char16_t appendFile[260];
  uint8_t reserved[48];
};
static_assert(sizeof(CrashInfo) == 952, "CrashInfo is a fixed 952-byte record");

// Returns the crash message, zero-terminated; called from the signal handler.
using CrashCallback = const wchar_t* (*)();

namespace Brakvo {
constexpr uint32_t kMiniDumpNormal = 0x0;
constexpr uint32_t kMiniDumpWithFullMemory = 0x2;
constexpr uint32_t kMiniDumpWithPrivateReadWriteMemory = 0x200;
}  // namespace Brakvo

// Arms crash reports into `dumpDir` (created 0700 when missing). A second call re-arms with the
// new values. False when the folder cannot be used or the handlers cannot be installed.
bool InitSDK(const wchar_t* dumpDir, CrashInfo info, CrashCallback callback);
// Restores the signal dispositions found at InitSDK; a no-op when not armed. Needed before the
// code of the callback goes away (its library is unloaded).
void UnInitSDK();
void SetDumpType(uint32_t type);
// Replaces the extra information (a JSON text) written with every later report.
void SetExtraInfo(const std::wstring& json);
