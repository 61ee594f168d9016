#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/os/handle_object.h"
#include "platform/os/last_error.h"

namespace Platform {
namespace {

// Live handles, so a stale or foreign handle is refused instead of freed twice.
std::mutex g_mutex;
std::unordered_map<HANDLE, std::unique_ptr<HandleObject>>& Handles() {  // guarded by g_mutex
  // An object, not a pointer never freed: a plug-in library carries its own table, which must go
  // with the library when it is unloaded.
  static std::unordered_map<HANDLE, std::unique_ptr<HandleObject>> handles;
  return handles;
}

}  // namespace

HANDLE RegisterHandle(HandleObject* object) {
  std::lock_guard<std::mutex> lock(g_mutex);
  HANDLE handle = object;
  Handles()[handle].reset(object);
  return handle;
}

HandleObject* LookupHandle(HANDLE handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = Handles().find(handle);
  return it == Handles().end() ? nullptr : it->second.get();
}

bool CloseHandle(HANDLE handle) {
  std::unique_ptr<HandleObject> object;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = Handles().find(handle);
    if (it == Handles().end()) {
      SetLastError(kErrorInvalidHandle);
      return false;
    }
    object = std::move(it->second);
    Handles().erase(it);
  }
  return true;
}

}  // namespace Platform
