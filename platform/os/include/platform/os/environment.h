#pragma once
// Stand-ins for the process and machine queries of kernel32 and ntdll.
#include <cstdint>
#include <string>

namespace Platform {

constexpr uint32_t kErrorEnvVarNotFound = 203;

// GetEnvironmentVariableW: the exact name first, then a case-insensitive match, since Windows
// names are case-insensitive; when still absent, APPDATA ($XDG_CONFIG_HOME or $HOME/.config),
// PROGRAMDATA (/var/lib) and USERPROFILE ($HOME) answer as Windows would have them set.
// Returns the length copied (without NUL); when `size` is too small, the size needed (with NUL);
// 0 with kErrorEnvVarNotFound when unset. An empty value returns 0 with kErrorSuccess.
uint32_t GetEnvironmentVariableW(const wchar_t* name, wchar_t* buffer, uint32_t size);

// Looks `name` up in a NUL-separated block of "NAME=value" entries with the same rules
// (exact, then case-insensitive); the Windows fallbacks apply only when `withFallbacks`.
bool FindInEnvironmentBlock(const std::string& block, const std::string& name,
                            bool withFallbacks, std::string* value);

// GetModuleFileNameW for the executable (module null): the full path. When the buffer is too
// small, the path is cut to size - 1, the last error is kErrorInsufficientBuffer and `size` is
// returned. 0 on failure.
uint32_t GetModuleFileNameW(void* module, wchar_t* buffer, uint32_t size);

// GetUserNameW: "SYSTEM" for the root account (effective uid 0), else the user database's name.
// `size` in: room in characters; out: length with NUL. False with kErrorInsufficientBuffer when
// it does not fit.
bool GetUserNameW(wchar_t* buffer, uint32_t* size);

// GetNativeSystemInfo's processor architecture (Windows codes: 0 x86, 5 ARM, 9 x64, 12 ARM64).
uint16_t GetNativeProcessorArchitecture();

uint32_t GetCurrentProcessId();

constexpr uint32_t kVerPlatformWin32Nt = 2;
// The platform id of this layer's version record: not a Windows platform, so no Windows
// release name is derived from a Linux kernel version.
constexpr uint32_t kVerPlatformLinux = 0x100;

// The record RtlGetVersion fills (extended form, size 284 on Windows).
struct OsVersionInfo {
  uint32_t size = 0;
  uint32_t majorVersion = 0;
  uint32_t minorVersion = 0;
  uint32_t buildNumber = 0;
  uint32_t platformId = 0;
  wchar_t csdVersion[128] = {};
  uint16_t servicePackMajor = 0;
  uint16_t servicePackMinor = 0;
  uint16_t suiteMask = 0;
  uint8_t productType = 0;
  uint8_t reserved = 0;
};
constexpr uint32_t kOsVersionInfoExSize = 284;
constexpr uint32_t kOsVersionInfoSize = 276;

// RtlGetVersion: the running kernel's version (major.minor.patch of uname's release), platform
// kVerPlatformLinux, workstation product type. Returns 0 (STATUS_SUCCESS) or an NTSTATUS error.
int32_t RtlGetVersion(OsVersionInfo* info);

// GetVersionExW with the basic or extended record; false with kErrorInvalidParameter for a
// wrong size field.
bool GetVersionExW(OsVersionInfo* info);

// The distribution's product name: PRETTY_NAME of /etc/os-release (else NAME, else "Linux").
std::string OsReleaseProductName();

}  // namespace Platform
