#pragma once
// A handle on one registry key, named by a root and a sub-key path. The key is opened lazily
// (read-only, or created when missing for a writable object) and kept until destruction. Names
// and values are UTF-8. No lock: one object per thread; objects are cheap.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/registry.h"

namespace Vorlan {

class WinRegistryImpl;

class WinRegistry {
 public:
  // `fullPath`: the root's name ("HKEY_LOCAL_MACHINE", ...), "\" and the sub-key.
  // InvalidArgumentException for a path without "\" or an unknown root name.
  WinRegistry(const std::string& fullPath, bool readOnly = true, bool currentUser = false,
              bool nonVolatile = true);
  WinRegistry(Platform::HKEY root, const std::string& subKey, bool readOnly = true,
              bool currentUser = false, bool nonVolatile = true);
  ~WinRegistry();
  WinRegistry(const WinRegistry&) = delete;
  WinRegistry& operator=(const WinRegistry&) = delete;

  // Both open the key on their own, never throw, and answer false when it cannot be opened.
  bool Exists();
  bool HasValue(const std::string& name);

  // A REG_DWORD or REG_DWORD_BIG_ENDIAN value as stored; NotFoundException otherwise.
  uint32_t GetInt(const std::string& name);
  // The default when any framework exception comes out of GetInt(name).
  uint32_t GetInt(const std::string& name, uint32_t defaultValue);
  // A REG_SZ, REG_EXPAND_SZ (unexpanded) or REG_LINK value; NotFoundException otherwise.
  std::string GetString(const std::string& name);
  // Writes a REG_SZ value; SystemException "Failed to set registry value" on failure.
  void SetString(const std::string& name, const std::string& value);
  // Appends the names of the sub-keys to `list`.
  void GetSubKeys(std::vector<std::string>& list);
  // 0 the default view, 1 the 32-bit view, any other the 64-bit view; for keys opened later.
  void SetView(int view);

 private:
  std::unique_ptr<WinRegistryImpl> impl_;
};

}  // namespace Vorlan
