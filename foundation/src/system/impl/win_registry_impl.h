#pragma once
// The state behind WinRegistry: root, sub-key, the lazily opened key and how to open it.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/os/registry.h"

namespace Vorlan {

class WinRegistryImpl {
 public:
  WinRegistryImpl(const std::string& fullPath, bool readOnly, bool currentUser, bool nonVolatile);
  WinRegistryImpl(Platform::HKEY root, const std::string& subKey, bool readOnly, bool currentUser,
                  bool nonVolatile);
  ~WinRegistryImpl();

  bool Exists() const;
  bool HasValue(const std::string& name) const;
  uint32_t GetInt(const std::string& name);
  std::string GetString(const std::string& name);
  void SetString(const std::string& name, const std::string& value);
  void GetSubKeys(std::vector<std::string>& list);
  void SetView(int view) { view_ = view; }

  std::string KeyFullName() const;
  std::string ValueFullName(const std::string& name) const;

 private:
  void OpenCurrentUser();
  void Open();
  // The key opened for reading on its own (closed by the caller); null when it cannot be.
  Platform::HKEY OpenForQuery() const;
  uint32_t Access() const;
  uint32_t ViewFlag() const;

  bool ownsRoot_ = false;
  Platform::HKEY root_ = nullptr;
  std::string subKey_;
  Platform::HKEY key_ = nullptr;
  bool readOnly_ = true;
  bool currentUser_ = false;
  bool nonVolatile_ = true;
  int view_ = 0;
};

// Reads a string value through `query` (RegQueryValueExW on one value: type, data, size). A
// value that grows between the size query and the read is read again at its new size. False
// when the value is missing or not a string type.
using RegistryValueQuery = std::function<Platform::LSTATUS(uint32_t* type, uint8_t* data,
                                                           uint32_t* size)>;
bool ReadRegistryString(const RegistryValueQuery& query, std::wstring* value);

// The root's name for texts; "(UNKNOWN)" for any handle that is no predefined root.
std::string RegistryRootName(Platform::HKEY root);

}  // namespace Vorlan
