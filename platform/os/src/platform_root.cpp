/*
 * Finds the base folders and account names that other code builds paths from, and creates folder
 * chains. Environment variables win over the account database, and an empty string means that
 * nothing was found.
 */
#include "platform/os/platform_root.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace Platform {
namespace {

// The strings in entry point into storage, so both must live until the caller has copied them. An
// unknown uid returns 0 with a null result, hence the two checks.
bool LookupUser(uint32_t uid, passwd* entry, std::vector<char>* storage) {
  storage->assign(16384, '\0');
  passwd* result = nullptr;
  return getpwuid_r(static_cast<uid_t>(uid), entry, storage->data(), storage->size(), &result) ==
             0 &&
         result != nullptr;
}

}  // namespace

std::string PlatformRoot() {
  const char* root = std::getenv("VORLAN_PLATFORM_ROOT");
  return root ? std::string(root) : std::string();
}

std::string UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) return xdg;
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/.config";
  const std::string dir = HomeDirOf(static_cast<uint32_t>(geteuid()));
  return dir.empty() ? dir : dir + "/.config";
}

std::string HomeDirOf(uint32_t uid) {
  passwd entry{};
  std::vector<char> storage;
  if (!LookupUser(uid, &entry, &storage) || entry.pw_dir == nullptr) return std::string();
  return entry.pw_dir;
}

std::string UserNameOf(uint32_t uid) {
  passwd entry{};
  std::vector<char> storage;
  if (!LookupUser(uid, &entry, &storage) || entry.pw_name == nullptr) return std::string();
  return entry.pw_name;
}

}  // namespace Platform

#include <sys/stat.h>

#include <cerrno>

namespace Platform {

bool MakeDirectories(const std::string& path) {
  if (path.empty()) return false;
  // Starting at 1 skips the leading slash: "/a/b" makes "/a", then "/a/b".
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    const std::string part = pos == std::string::npos ? path : path.substr(0, pos);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (pos == std::string::npos) break;
  }
  // EEXIST is also reported for a plain file, so the end result must be checked.
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace Platform
