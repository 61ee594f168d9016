#include "platform/os/library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "platform/os/last_error.h"
#include "platform/os/text.h"

namespace Platform {
namespace {

thread_local std::string t_loadError;
std::mutex g_dirMutex;
std::wstring g_dllDirectory;  // guarded by g_dirMutex

bool Missing(const std::string& path, const std::string& error) {
  if (path.find('/') != std::string::npos) {
    struct stat st {};
    return stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
  }
  // A bare name is searched along the library path; dlerror says whether it was found.
  return error.find("No such file") != std::string::npos;
}

}  // namespace

HMODULE LoadLibraryW(const wchar_t* path) {
  if (path == nullptr || *path == L'\0') {
    t_loadError = "empty path";
    SetLastError(kErrorModNotFound);
    return nullptr;
  }
  const std::string narrow = ToUtf8(path);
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
