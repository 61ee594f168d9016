/*
 * Answers Windows-style questions about the process and its machine from Linux sources: the
 * environment, /proc/self/exe, the effective user, uname and os-release. Variable lookups, whether
 * in the process or in a given block, are first cut into NAME=value entries and then share one
 * search, with XDG and HOME values standing in for some Windows names. The wide-character calls
 * report failure through SetLastError, and buffer sizes are counted in characters, terminator
 * included.
 */
#include "platform/os/environment.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <vector>

#include "platform/os/last_error.h"
#include "platform/os/platform_root.h"
#include "platform/os/text.h"

extern char** environ;

namespace Platform {
namespace {

// Entry of the form NAME=value whose name matches `name`; exact wins over case-insensitive.
bool FindEntry(const std::vector<std::string>& entries, const std::string& name,
               std::string* value) {
  // Points into entries at the first case-insensitive match, used only if no exact one follows:
  // with Path=a before PATH=b, PATH gives b and path gives a.
  const std::string* folded = nullptr;
  for (const auto& entry : entries) {
    const size_t eq = entry.find('=', 1);  // Windows keeps hidden "=C:" entries: skip the first.
    if (eq == std::string::npos) continue;
    const std::string key = entry.substr(0, eq);
    if (key == name) {
      *value = entry.substr(eq + 1);
      return true;
    }
    if (folded == nullptr && key.size() == name.size() && AsciiIEquals(key, name)) folded = &entry;
  }
  if (folded == nullptr) return false;
  *value = folded->substr(folded->find('=', 1) + 1);
  return true;
}

// An empty variable counts as unset here, so with XDG_CONFIG_HOME empty and HOME=/home/u, APPDATA
// becomes /home/u/.config.
bool Fallback(const std::vector<std::string>& entries, const std::string& name,
              std::string* value) {
  std::string found;
  if (AsciiIEquals(name, "APPDATA")) {
    if (FindEntry(entries, "XDG_CONFIG_HOME", &found) && !found.empty()) {
      *value = found;
      return true;
    }
    if (FindEntry(entries, "HOME", &found) && !found.empty()) {
      *value = found + "/.config";
      return true;
    }
    return false;
  }
  if (AsciiIEquals(name, "PROGRAMDATA")) {
    *value = "/var/lib";
    return true;
  }
  if (AsciiIEquals(name, "USERPROFILE")) {
    if (FindEntry(entries, "HOME", &found) && !found.empty()) {
      *value = found;
      return true;
    }
  }
  return false;
}

bool Lookup(const std::vector<std::string>& entries, const std::string& name, bool withFallbacks,
            std::string* value) {
  if (name.empty() || name.find('=') != std::string::npos) return false;
  // A variable that is set, even to nothing, hides its fallback.
  if (FindEntry(entries, name, value)) return true;
  return withFallbacks && Fallback(entries, name, value);
}

std::vector<std::string> ProcessEntries() {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

// Returns the length without the terminator when the text fits, otherwise the size needed with it,
// leaving the buffer untouched: for abc, size 4 gives 3 and size 3 gives 4.
uint32_t CopyOut(const std::wstring& text, wchar_t* buffer, uint32_t size) {
  if (buffer == nullptr || text.size() + 1 > size) return static_cast<uint32_t>(text.size() + 1);
  std::wmemcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<uint32_t>(text.size());
}

}  // namespace

bool FindInEnvironmentBlock(const std::string& block, const std::string& name,
                            bool withFallbacks, std::string* value) {
  std::vector<std::string> entries;
  size_t start = 0;
  while (start < block.size()) {
    size_t end = block.find('\0', start);
    // The last entry may lack its terminating NUL. Empty entries are skipped rather than taken as
    // the end of the block.
    if (end == std::string::npos) end = block.size();
    if (end > start) entries.push_back(block.substr(start, end - start));
    start = end + 1;
  }
  return Lookup(entries, name, withFallbacks, value);
}

uint32_t GetEnvironmentVariableW(const wchar_t* name, wchar_t* buffer, uint32_t size) {
  std::string value;
  if (name == nullptr || !Lookup(ProcessEntries(), ToUtf8(name), true, &value)) {
    SetLastError(kErrorEnvVarNotFound);
    return 0;
  }
  SetLastError(kErrorSuccess);
  // An empty value also returns 0 when the buffer has room, so only the last error tells it from a
  // missing variable; without room the answer is 1, for the terminator.
  if (value.empty()) {
    if (buffer != nullptr && size > 0) buffer[0] = L'\0';
    return buffer != nullptr && size > 0 ? 0 : 1;
  }
  return CopyOut(FromUtf8(value), buffer, size);
}

uint32_t GetModuleFileNameW(void* module, wchar_t* buffer, uint32_t size) {
  if (module != nullptr || buffer == nullptr || size == 0) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  std::vector<char> path(4096);
  // readlink adds no terminator, so the length comes from n alone.
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) {
    SetLastError(ErrorFromErrno(errno));
    return 0;
  }
  const std::wstring wide = FromUtf8(std::string(path.data(), static_cast<size_t>(n)));
  // Too long a path is cut, not refused: ten characters with size 8 leave seven and a terminator,
  // and the return value equals size.
  if (wide.size() + 1 > size) {
    std::wmemcpy(buffer, wide.c_str(), size - 1);
    buffer[size - 1] = L'\0';
    SetLastError(kErrorInsufficientBuffer);
    return size;
  }
  std::wmemcpy(buffer, wide.c_str(), wide.size() + 1);
  SetLastError(kErrorSuccess);
  return static_cast<uint32_t>(wide.size());
}

bool GetUserNameW(wchar_t* buffer, uint32_t* size) {
  const uid_t uid = geteuid();
  const std::string name = uid == 0 ? std::string("SYSTEM") : UserNameOf(uid);
  if (name.empty()) {
    SetLastError(kErrorNotFound);
    return false;
  }
  const std::wstring wide = FromUtf8(name);
  if (size == nullptr || buffer == nullptr || wide.size() + 1 > *size) {
    // Size counts the terminator here and on success, so SYSTEM gives 7 either way.
    if (size != nullptr) *size = static_cast<uint32_t>(wide.size() + 1);
    SetLastError(kErrorInsufficientBuffer);
    return false;
  }
  std::wmemcpy(buffer, wide.c_str(), wide.size() + 1);
  *size = static_cast<uint32_t>(wide.size() + 1);
  return true;
}

uint16_t GetNativeProcessorArchitecture() {
  utsname info{};
  if (uname(&info) != 0) return 0xFFFF;
  const std::string machine = info.machine;
  if (machine == "x86_64") return 9;
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") return 0;
  // arm64 must be tested before the arm prefix below, which it also matches and which would give
  // 5.
  if (machine == "aarch64" || machine == "arm64") return 12;
  if (machine.compare(0, 3, "arm") == 0) return 5;
  if (machine == "ia64") return 6;
  if (machine.compare(0, 4, "mips") == 0) return 1;
  if (machine.compare(0, 5, "alpha") == 0) return 2;
  if (machine.compare(0, 3, "ppc") == 0) return 3;
  return 0xFFFF;
}

uint32_t GetCurrentProcessId() { return static_cast<uint32_t>(getpid()); }

int32_t RtlGetVersion(OsVersionInfo* info) {
  constexpr int32_t kStatusInvalidParameter = static_cast<int32_t>(0xC000000D);
  constexpr int32_t kStatusUnsuccessful = static_cast<int32_t>(0xC0000001);
  if (info == nullptr ||
      (info->size != kOsVersionInfoExSize && info->size != kOsVersionInfoSize)) {
    return kStatusInvalidParameter;
  }
  utsname name{};
  if (uname(&name) != 0) return kStatusUnsuccessful;
  // Parts that the release string lacks stay 0. For 6.8.0-45-generic the loop reads 6, 8 and 0 and
  // stops at the dash; 5.10 gives 5, 10 and 0.
  uint32_t parts[3] = {0, 0, 0};
  const char* p = name.release;
  for (int i = 0; i < 3 && *p; ++i) {
    char* end = nullptr;
    parts[i] = static_cast<uint32_t>(std::strtoul(p, &end, 10));
    if (end == p || *end != '.') break;
    p = end + 1;
  }
  // The reset below would lose the caller's size, which says which layout was passed.
  const uint32_t size = info->size;
  *info = OsVersionInfo{};
  info->size = size;
  info->majorVersion = parts[0];
  info->minorVersion = parts[1];
  info->buildNumber = parts[2];
  info->platformId = kVerPlatformLinux;
  info->productType = 1;
  return 0;
}

bool GetVersionExW(OsVersionInfo* info) {
  if (info == nullptr || RtlGetVersion(info) != 0) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  return true;
}

std::string OsReleaseProductName() {
  std::string pretty, plain;
  // The second file is read only when the first gives neither name.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string value = line.substr(eq + 1);
      // At least two characters are needed, or a lone quote would match itself as both ends.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      const std::string key = line.substr(0, eq);
      if (key == "PRETTY_NAME") pretty = value;
      if (key == "NAME") plain = value;
    }
    if (!pretty.empty() || !plain.empty()) break;
  }
  if (!pretty.empty()) return pretty;
  return plain.empty() ? std::string("Linux") : plain;
}

}  // namespace Platform
