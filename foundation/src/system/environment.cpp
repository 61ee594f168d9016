/*
 * Answers questions about the running process and its machine: environment variables, executable
 * path and versions, user, processor and Windows release. The pure code-to-name functions take
 * plain numbers, and the Get functions feed them with what the platform reports. Executable path,
 * executable versions and the OS version record are function-local statics, worked out on first
 * use and kept for the life of the process. Failure is told in two ways: some functions throw
 * NotFoundException or SystemException, others answer an empty string, a default value or false.
 */
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "foundation/exception/framework_exception.h"
#include "foundation/string/string_convert.h"
#include "foundation/system/environment.h"
#include "foundation/system/file_version_info.h"
#include "foundation/system/handle_guard.h"
#include "foundation/system/session.h"
#include "foundation/system/win_registry.h"
#include "impl/os_name.h"
#include "platform/os/environment.h"
#include "platform/os/last_error.h"
#include "platform/os/session.h"

namespace Vorlan {
namespace {

// Exceptions raised here record this fixed file text and fixed line numbers: they are part of
// the texts callers see, so they stay put when the code around them moves.
const char kSource[] = "foundation/src/system/environment_win";

// Size in characters with the terminating NUL counted, so "abc" answers 4. GetEnv and HasEnv both
// rely on it to tell an unset variable from an empty one.
uint32_t EnvLength(const std::wstring& name) {
  // An empty value answers 1 (room for its NUL); only an unset name answers 0.
  return Platform::GetEnvironmentVariableW(name.c_str(), nullptr, 0);
}

struct VersionPair {
  Version file;
  Version product;
};

// Reads the version resource of the executable once and serves both version getters. A failed load
// is cached too: both versions then stay default-constructed until the process ends.
const VersionPair& ExecutableVersions() {
  static const VersionPair versions = [] {
    FileVersionInfo info;
    if (!info.Load(GetApplicationPath())) return VersionPair{};
    return VersionPair{info.GetFileVersion(), info.GetProductVersion()};
  }();
  return versions;
}

// Built again on the next call when it throws: a static whose initialiser throws stays unset.
const Platform::OsVersionInfo& OsVersionRecord() {
  static const Platform::OsVersionInfo record = [] {
    Platform::OsVersionInfo info{};
    // The size must be set before the call, because it tells the API which record layout it may
    // fill. The extended size is the one that includes productType, which GetOsName needs.
    info.size = Platform::kOsVersionInfoExSize;
    // The result is an NTSTATUS, where 0 means success. On Windows this call reports the real
    // version, whatever the application manifest declares.
    if (Platform::RtlGetVersion(&info) != 0) {
      VORLAN_THROW_AT(SystemException, kSource, 94, "Cannot get OS version information");
    }
    return info;
  }();
  return record;
}

}  // namespace

// Version 6.1 with product type 1 and "Service Pack 1" gives "Windows 7 Service Pack 1"; with
// product type 3 and no service pack it gives "Windows Server 2008 R2". The build number is no
// input, so every 10.0 system gets one of the same two names. A pair without a case stays
// "Unknown", still followed by the service pack.
std::string WindowsReleaseName(uint32_t major, uint32_t minor, uint8_t productType,
                               const std::string& servicePack) {
  const bool workstation = productType == 1;
  std::string name = "Unknown";
  if (major == 5) {
    if (minor == 0) name = "Windows 2000";
    if (minor == 1) name = "Windows XP";
    if (minor == 2) name = "Windows Server 2003/Windows Server 2003 R2";
  } else if (major == 6) {
    if (minor == 0) name = workstation ? "Windows Vista" : "Windows Server 2008";
    if (minor == 1) name = workstation ? "Windows 7" : "Windows Server 2008 R2";
    if (minor == 2) name = workstation ? "Windows 8" : "Windows Server 2012";
    if (minor == 3) name = workstation ? "Windows 8.1" : "Windows Server 2012 R2";
  } else if (major == 10 && minor == 0) {
    name = workstation ? "Windows 10" : "Windows Server 2016";
  }
  if (!servicePack.empty()) name += " " + servicePack;
  return name;
}

// The minor version matters only for platform 1, where 0 gives "Windows 95" and anything else,
// such as 10, gives "Windows 98".
std::string WindowsFamilyName(uint32_t platformId, uint32_t minor) {
  switch (platformId) {
    case 0: return "Windows 3.x";
    case 1: return minor == 0 ? "Windows 95" : "Windows 98";
    case 2: return "Windows NT";
    default: return "Unknown";
  }
}

// A code without a case, such as 4, answers "Unknown" instead of failing.
std::string ProcessorArchitectureName(uint16_t code) {
  switch (code) {
    case 0: return "X86";
    case 1: return "MIPS";
    case 2: return "ALPHA";
    case 3: return "PPC";
    case 5: return "ARM";
    case 6: return "IA64";
    case 9: return "X64";
    case 10: return "IA64/32";
    default: return "Unknown";
  }
}

std::string GetEnv(const std::string& name) {
  const std::wstring wideName = Utf8ToWide(name);
  const uint32_t length = EnvLength(wideName);
  if (length == 0) VORLAN_THROW_AT(NotFoundException, kSource, 150, name);
  // The length already counts the NUL, so "abc" gets a buffer of 5. The zero fill keeps the text
  // terminated, which matters because the conversion below reads up to the first NUL.
  std::vector<wchar_t> buffer(length + 1, L'\0');
  Platform::GetEnvironmentVariableW(wideName.c_str(), buffer.data(), length + 1);
  return WideToUtf8(buffer.data());
}

// The default stands in only for an unset variable; one that is set but empty yields the empty
// string.
std::string GetEnv(const std::string& name, const std::string& defaultValue) {
  return EnvLength(Utf8ToWide(name)) == 0 ? defaultValue : GetEnv(name);
}

bool HasEnv(const std::string& name) { return EnvLength(Utf8ToWide(name)) != 0; }

// Looks the variable up in the environment of the user of the first active session, not in that of
// this process. Having no session, no token or no such variable all end in the same
// NotFoundException.
std::string GetEnvForUser(const std::string& name) {
  const std::vector<uint32_t> sessions = GetActiveSessionIds();
  if (!sessions.empty()) {
    HandleGuard token;
    // On Windows this succeeds only for a caller running as the local system account, such as a
    // service.
    if (Platform::WTSQueryUserToken(sessions.front(), token.Receive())) {
      const std::wstring reference = Utf8ToWide("%" + name + "%");
      std::vector<wchar_t> buffer(1024, L'\0');
      // Expansion leaves an undefined variable as it was written, so getting "%NAME%" back
      // unchanged means that the user has no such variable.
      if (Platform::ExpandEnvironmentStringsForUserW(token.Get(), reference.c_str(),
                                                     buffer.data(), 1024) &&
          reference != buffer.data()) {
        return WideToUtf8(buffer.data());
      }
    }
  }
  VORLAN_THROW_AT(NotFoundException, kSource, 206, name);
}

// Every exception leads to the default, so callers cannot tell a missing variable from a missing
// session.
std::string GetEnvForUser(const std::string& name, const std::string& defaultValue) {
  try {
    return GetEnvForUser(name);
  } catch (...) {
    return defaultValue;
  }
}

// Also the input of ExecutableVersions. An empty string means that the path could not be read, and
// that answer is cached like any other.
std::string GetApplicationPath() {
  static const std::string path = [] {
    std::vector<wchar_t> buffer(1024, L'\0');
    for (;;) {
      const uint32_t length = Platform::GetModuleFileNameW(
          nullptr, buffer.data(), static_cast<uint32_t>(buffer.size()));
      if (length == 0) return std::string();
      // A truncated path still returns a non-zero length, so the last error is what reveals the
      // truncation. The buffer then doubles, from 1024 to 2048 and so on, until the path fits.
      if (Platform::GetLastError() != Platform::kErrorInsufficientBuffer) {
        return WideToUtf8(std::wstring(buffer.data(), length));
      }
      buffer.assign(buffer.size() * 2, L'\0');
    }
  }();
  return path;
}

Version GetFileVersion() { return ExecutableVersions().file; }
Version GetProductVersion() { return ExecutableVersions().product; }

std::string GetHomeDir() { return GetEnv("USERPROFILE"); }

// Answers empty when the name cannot be read or does not fit in 100 characters. WinRegistryImpl
// compares the result with "SYSTEM" to recognise the system account, so the name must come back
// undecorated.
std::string GetCurrentUserName() {
  std::vector<wchar_t> buffer(100, L'\0');
  uint32_t size = 100;
  if (!Platform::GetUserNameW(buffer.data(), &size)) return std::string();
  return WideToUtf8(buffer.data());
}

std::string GetProcessorArchitecture() {
  return ProcessorArchitectureName(Platform::GetNativeProcessorArchitecture());
}

std::string GetOsName() {
  const Platform::OsVersionInfo& record = OsVersionRecord();
  // A Linux kernel's version number says nothing about Windows releases.
  if (record.platformId != Platform::kVerPlatformWin32Nt) return Platform::OsReleaseProductName();
  return WindowsReleaseName(record.majorVersion, record.minorVersion, record.productType,
                            WideToUtf8(record.csdVersion));
}

// Asks with the basic record size and uses just the platform id and minor version, so an NT-based
// system answers "Windows NT" whatever its release.
std::string GetOsNameLegacy() {
  Platform::OsVersionInfo info{};
  info.size = Platform::kOsVersionInfoSize;
  if (!Platform::GetVersionExW(&info)) {
    VORLAN_THROW_AT(SystemException, kSource, 237, "Cannot get OS version information");
  }
  return WindowsFamilyName(info.platformId, info.minorVersion);
}

std::string GetOsProductName() {
  try {
    WinRegistry key("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", true,
                    false, true);
    // View 2 selects the 64-bit registry view, so a 32-bit process is not redirected to its own
    // copy of the key. It has to be set before the first read, since the key is opened lazily with
    // the view in force at that moment.
    key.SetView(2);
    return key.GetString("ProductName");
  } catch (const FrameworkException&) {
    VORLAN_THROW_AT(SystemException, kSource, 324, "Cannot get OS ProductName information");
  }
}

Version GetOsVersion() {
  static const Version version = [] {
    const Platform::OsVersionInfo& record = OsVersionRecord();
    return Version(record.majorVersion, record.minorVersion, record.buildNumber, 0);
  }();
  return version;
}

// Throws SystemException when the product name or the version cannot be had; an unknown processor
// merely adds "Unknown".
std::string GetOsFullName() {
  return GetOsProductName() + " " + GetOsVersion().ToString() + "-" + GetProcessorArchitecture();
}

uint32_t CurrentProcessId() { return Platform::GetCurrentProcessId(); }

bool CreateDirectories(const std::string& path) {
  if (path.empty()) return false;
  try {
    const std::filesystem::path target(path);
    std::error_code error;
    if (std::filesystem::exists(target, error)) return true;
    // The return value is not used, because it tells whether something was created, not whether
    // the directory is there. The error code and the check after it decide.
    std::filesystem::create_directories(target, error);
    return !error && std::filesystem::is_directory(target, error);
  } catch (...) {
    return false;
  }
}

}  // namespace Vorlan
