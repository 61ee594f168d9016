#include "win_registry_impl.h"

#include <cstring>
#include <utility>

#include "foundation/exception/framework_exception.h"
#include "foundation/string/string_convert.h"
#include "foundation/system/environment.h"
#include "foundation/system/session.h"
#include "platform/os/last_error.h"

namespace Vorlan {
namespace {

// Exceptions raised here record this fixed file text and fixed line numbers: they are part of
// the texts callers see, so they stay put when the code around them moves.
const char kSource[] = "foundation/src/system/impl/win_registry_impl";

struct RootEntry {
  const char* name;
  uintptr_t handle;
};
// In the order a name is tried; names are exact and case-sensitive, no short forms.
constexpr RootEntry kRoots[] = {
    {"HKEY_CLASSES_ROOT", Platform::kHkeyClassesRoot},
    {"HKEY_CURRENT_CONFIG", Platform::kHkeyCurrentConfig},
    {"HKEY_CURRENT_USER", Platform::kHkeyCurrentUser},
    {"HKEY_LOCAL_MACHINE", Platform::kHkeyLocalMachine},
    {"HKEY_USERS", Platform::kHkeyUsers},
    {"HKEY_PERFORMANCE_DATA", Platform::kHkeyPerformanceData},
};

Platform::HKEY RootFromName(const std::string& name) {
  for (const auto& root : kRoots) {
    if (name == root.name) return Platform::PredefinedKey(root.handle);
  }
  VORLAN_THROW_AT(InvalidArgumentException, kSource, 555, "Not a valid root key", name);
}

// A text that does not convert must not reach the registry as an empty one: an empty sub-key
// is the hive's root and an empty value name the key's default value.
bool ToWide(const std::string& text, std::wstring* wide) {
  *wide = Utf8ToWide(text);
  return wide->empty() == text.empty();
}

bool IsStringType(uint32_t type) {
  return type == Platform::kRegSz || type == Platform::kRegExpandSz || type == Platform::kRegLink;
}

}  // namespace

std::string RegistryRootName(Platform::HKEY root) {
  for (const auto& entry : kRoots) {
    if (Platform::PredefinedKey(entry.handle) == root) return entry.name;
  }
  return "(UNKNOWN)";
}

bool ReadRegistryString(const RegistryValueQuery& query, std::wstring* value) {
  uint32_t type = 0;
  uint32_t size = 0;
  if (query(&type, nullptr, &size) != Platform::kErrorSuccess || !IsStringType(type)) return false;
  for (;;) {
    if (size == 0) {
      value->clear();
      return true;
    }
    // Room for every byte of the value and a NUL after its last whole character.
    const size_t chars = size / sizeof(wchar_t);
    std::vector<wchar_t> buffer(chars + 1, L'\0');
    uint32_t got = size;
    const Platform::LSTATUS status =
        query(&type, reinterpret_cast<uint8_t*>(buffer.data()), &got);
    if (status == Platform::kErrorMoreData && got > size) {
      size = got;  // written to in between: read it again at its new size
      continue;
    }
    if (status != Platform::kErrorSuccess || !IsStringType(type)) return false;
    buffer[std::min<size_t>(got / sizeof(wchar_t), chars)] = L'\0';
    *value = std::wstring(buffer.data());
    return true;
  }
}

WinRegistryImpl::WinRegistryImpl(const std::string& fullPath, bool readOnly, bool currentUser,
                                 bool nonVolatile)
    : readOnly_(readOnly), currentUser_(currentUser), nonVolatile_(nonVolatile) {
  const size_t slash = fullPath.find('\\');
  if (slash == std::string::npos) {
    VORLAN_THROW_AT(InvalidArgumentException, kSource, 33, "Not a valid registry key", fullPath);
  }
  root_ = RootFromName(fullPath.substr(0, slash));
  subKey_ = fullPath.substr(slash + 1);
  if (currentUser_) OpenCurrentUser();
}

WinRegistryImpl::WinRegistryImpl(Platform::HKEY root, const std::string& subKey, bool readOnly,
                                 bool currentUser, bool nonVolatile)
    : root_(root),
      subKey_(subKey),
      readOnly_(readOnly),
      currentUser_(currentUser),
      nonVolatile_(nonVolatile) {
  if (currentUser_) OpenCurrentUser();
}

WinRegistryImpl::~WinRegistryImpl() {
  if (key_ != nullptr) Platform::RegCloseKey(key_);
  if (ownsRoot_ && root_ != nullptr) Platform::RegCloseKey(root_);
}

void WinRegistryImpl::OpenCurrentUser() {
  ImpersonateActiveUser impersonation;
  // With a user logged on, a process of the system account that cannot act as that user must
  // not read its own hive in the user's place: it then has no user hive at all. Without a
  // session, and for an ordinary process (whose own hive is the user's), the own hive stands.
  if (!impersonation.IsImpersonating() && GetCurrentUserName() == "SYSTEM" &&
      !GetActiveSessionIds().empty()) {
    root_ = nullptr;
    return;
  }
  Platform::HKEY hive = nullptr;
  if (Platform::RegOpenCurrentUser(Access(), &hive) == Platform::kErrorSuccess) {
    root_ = hive;
    ownsRoot_ = true;
  }
}

uint32_t WinRegistryImpl::Access() const {
  return readOnly_ ? Platform::kKeyRead : (Platform::kKeyRead | Platform::kKeyWrite);
}

uint32_t WinRegistryImpl::ViewFlag() const {
  if (view_ == 0) return 0;
  return view_ == 1 ? Platform::kKeyWow64_32Key : Platform::kKeyWow64_64Key;
}

std::string WinRegistryImpl::KeyFullName() const {
  return RegistryRootName(root_) + "\\" + subKey_;
}

std::string WinRegistryImpl::ValueFullName(const std::string& name) const {
  return name.empty() ? KeyFullName() : KeyFullName() + "\\" + name;
}

void WinRegistryImpl::Open() {
  if (key_ != nullptr) return;
  std::wstring subKey;
  const bool converted = ToWide(subKey_, &subKey);
  if (readOnly_) {
    if (!converted ||
        Platform::RegOpenKeyExW(root_, subKey.c_str(), 0, Platform::kKeyRead | ViewFlag(),
                                &key_) != Platform::kErrorSuccess) {
      key_ = nullptr;
      VORLAN_THROW_AT(NotFoundException, kSource, 432, "Cannot open registry key: ", KeyFullName());
    }
    return;
  }
  const uint32_t options =
      nonVolatile_ ? Platform::kRegOptionNonVolatile : Platform::kRegOptionVolatile;
  if (!converted ||
      Platform::RegCreateKeyExW(root_, subKey.c_str(), 0, nullptr, options,
                                Platform::kKeyRead | Platform::kKeyWrite | ViewFlag(), nullptr,
                                &key_, nullptr) != Platform::kErrorSuccess) {
    key_ = nullptr;
    VORLAN_THROW_AT(SystemException, kSource, 441, "Cannot open registry key: ", KeyFullName());
  }
}

Platform::HKEY WinRegistryImpl::OpenForQuery() const {
  Platform::HKEY key = nullptr;
  std::wstring subKey;
  if (!ToWide(subKey_, &subKey) ||
      Platform::RegOpenKeyExW(root_, subKey.c_str(), 0, Platform::kKeyRead | ViewFlag(), &key) !=
          Platform::kErrorSuccess) {
    return nullptr;
  }
  return key;
}

bool WinRegistryImpl::Exists() const {
  Platform::HKEY key = OpenForQuery();
  if (key == nullptr) return false;
  Platform::RegCloseKey(key);
  return true;
}

bool WinRegistryImpl::HasValue(const std::string& name) const {
  std::wstring wideName;
  if (!ToWide(name, &wideName)) return false;
  Platform::HKEY key = OpenForQuery();
  if (key == nullptr) return false;
  const bool found = Platform::RegQueryValueExW(key, wideName.c_str(), nullptr, nullptr, nullptr,
                                                nullptr) == Platform::kErrorSuccess;
  Platform::RegCloseKey(key);
  return found;
}

uint32_t WinRegistryImpl::GetInt(const std::string& name) {
  Open();
  std::wstring wideName;
  uint32_t type = 0;
  uint32_t data = 0;
  uint32_t size = sizeof data;
  if (!ToWide(name, &wideName) ||
      Platform::RegQueryValueExW(key_, wideName.c_str(), nullptr, &type,
                                 reinterpret_cast<uint8_t*>(&data), &size) !=
          Platform::kErrorSuccess ||
      (type != Platform::kRegDword && type != Platform::kRegDwordBigEndian)) {
    VORLAN_THROW_AT(NotFoundException, kSource, 280, ValueFullName(name));
  }
  return data;  // a big-endian value is returned as stored
}

std::string WinRegistryImpl::GetString(const std::string& name) {
  Open();
  std::wstring wideName;
  std::wstring value;
  const bool found = ToWide(name, &wideName) && ReadRegistryString(
      [&](uint32_t* type, uint8_t* data, uint32_t* size) {
        return Platform::RegQueryValueExW(key_, wideName.c_str(), nullptr, type, data, size);
      },
      &value);
  if (!found) VORLAN_THROW_AT(NotFoundException, kSource, 99, ValueFullName(name));
  return WideToUtf8(value);
}

void WinRegistryImpl::SetString(const std::string& name, const std::string& value) {
  Open();
  std::wstring wideName;
  std::wstring wideValue;
  const bool converted = ToWide(name, &wideName) && ToWide(value, &wideValue);
  // The terminating NUL is stored with the text.
  const uint32_t size = static_cast<uint32_t>((wideValue.size() + 1) * sizeof(wchar_t));
  if (!converted ||
      Platform::RegSetValueExW(key_, wideName.c_str(), 0, Platform::kRegSz,
                               reinterpret_cast<const uint8_t*>(wideValue.c_str()), size) !=
      Platform::kErrorSuccess) {
    VORLAN_THROW_AT(SystemException, kSource, 562, "Failed to set registry value", ValueFullName(name));
  }
}

void WinRegistryImpl::GetSubKeys(std::vector<std::string>& list) {
  Open();
  uint32_t count = 0;
  if (Platform::RegQueryInfoKeyW(key_, &count, nullptr) != Platform::kErrorSuccess) return;
  for (uint32_t i = 0; i < count; ++i) {
    wchar_t name[256] = {};
    uint32_t length = 256;
    if (Platform::RegEnumKeyExW(key_, i, name, &length) == Platform::kErrorSuccess) {
      list.push_back(WideToUtf8(std::wstring(name, length)));
    }
  }
}

}  // namespace Vorlan
