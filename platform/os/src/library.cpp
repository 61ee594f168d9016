/*
 * Gives dlopen, dlsym and dladdr the shape of the Windows library calls, with failures in the last
 * error and the loader's own text kept per thread. Separately, it checks whether other accounts
 * could replace a file, which a caller must ask for itself, since loading does not.
 */
#include "platform/os/library.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "platform/os/last_error.h"
#include "platform/os/text.h"

namespace Platform {
namespace {

thread_local std::string t_loadError;
std::mutex g_dirMutex;
std::wstring g_dllDirectory;  // guarded by g_dirMutex

// Sorts a failed load: a path is missing only if the file itself is, so a library that exists but
// lacks a dependency counts as a bad format.
bool Missing(const std::string& path, const std::string& error) {
  if (path.find('/') != std::string::npos) {
    struct stat st {};
    return stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
  }
  // A bare name is searched along the library path; dlerror says whether it was found.
  return error.find("No such file") != std::string::npos;
}

// The owner must be root or the effective user. Mode 0755 passes, 0775 fails, and 1777 passes only
// for a folder with allowSticky.
bool IsOwnedAndProtected(const struct stat& st, bool allowSticky) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  if (!(st.st_mode & (S_IWGRP | S_IWOTH))) return true;
  // A sticky folder lets others add files but not replace ours.
  return allowSticky && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
}

}  // namespace

HMODULE GetProgramModule() { return dlopen(nullptr, RTLD_NOW); }

const void* GetModuleBaseOf(const void* address) {
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0) return nullptr;
  return info.dli_fbase;
}

bool IsProtectedFromOthers(const std::string& path) {
  std::error_code error;
  // Links are resolved first, so the folders checked below are those that really hold the file.
  const std::filesystem::path real = std::filesystem::canonical(path, error);
  if (error) return false;
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || !IsOwnedAndProtected(st, false)) return false;
  // Every folder up to the root counts: whoever may rename one can swap everything beneath it.
  for (auto folder = real.parent_path();; folder = folder.parent_path()) {
    if (::stat(folder.c_str(), &st) != 0 || !IsOwnedAndProtected(st, true)) return false;
    if (folder == folder.root_path() || folder.empty()) return true;
  }
}

HMODULE LoadLibraryW(const wchar_t* path) {
  if (path == nullptr || *path == L'\0') {
    t_loadError = "empty path";
    SetLastError(kErrorModNotFound);
    return nullptr;
  }
  const std::string narrow = ToUtf8(path);
  // Clears an older message, so the one read after dlopen belongs to this load.
  dlerror();
  void* module = dlopen(narrow.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module != nullptr) {
    SetLastError(kErrorSuccess);
    return module;
  }
  const char* error = dlerror();
  t_loadError = error ? error : "";
  SetLastError(Missing(narrow, t_loadError) ? kErrorModNotFound : kErrorBadExeFormat);
  return nullptr;
}

void* GetProcAddress(HMODULE module, const char* name) {
  if (module == nullptr || name == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  dlerror();
  void* symbol = dlsym(module, name);
  // A symbol whose address is null is treated as missing.
  if (symbol == nullptr) SetLastError(kErrorProcNotFound);
  return symbol;
}

bool FreeLibrary(HMODULE module) {
  if (module == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  return dlclose(module) == 0;
}

std::string LastLoadErrorText() { return t_loadError; }

bool SetDllDirectoryW(const wchar_t* path) {
  std::lock_guard<std::mutex> lock(g_dirMutex);
  g_dllDirectory = path ? path : L"";
  return true;
}

std::wstring GetDllDirectory() {
  std::lock_guard<std::mutex> lock(g_dirMutex);
  return g_dllDirectory;
}

}  // namespace Platform
