/*
 * Gives access to one registry key by forwarding to WinRegistryImpl, which is built from either a
 * full path or a root key with a subkey. The one decision made here is the GetInt overload with a
 * default.
 */
#include "foundation/system/win_registry.h"

#include "foundation/exception/framework_exception.h"
#include "impl/win_registry_impl.h"

namespace Vorlan {

WinRegistry::WinRegistry(const std::string& fullPath, bool readOnly, bool currentUser,
                         bool nonVolatile)
    : impl_(std::make_unique<WinRegistryImpl>(fullPath, readOnly, currentUser, nonVolatile)) {}

WinRegistry::WinRegistry(Platform::HKEY root, const std::string& subKey, bool readOnly,
                         bool currentUser, bool nonVolatile)
    : impl_(std::make_unique<WinRegistryImpl>(root, subKey, readOnly, currentUser, nonVolatile)) {}

WinRegistry::~WinRegistry() = default;

bool WinRegistry::Exists() { return impl_->Exists(); }
bool WinRegistry::HasValue(const std::string& name) { return impl_->HasValue(name); }
uint32_t WinRegistry::GetInt(const std::string& name) { return impl_->GetInt(name); }

// Whatever the reason for a FrameworkException, the default is returned, so the caller cannot tell
// a failure from a stored value equal to it. Other exception types still pass through.
uint32_t WinRegistry::GetInt(const std::string& name, uint32_t defaultValue) {
  try {
    return impl_->GetInt(name);
  } catch (const FrameworkException&) {
    return defaultValue;
  }
}

std::string WinRegistry::GetString(const std::string& name) { return impl_->GetString(name); }
void WinRegistry::SetString(const std::string& name, const std::string& value) {
  impl_->SetString(name, value);
}
void WinRegistry::GetSubKeys(std::vector<std::string>& list) { impl_->GetSubKeys(list); }
void WinRegistry::SetView(int view) { impl_->SetView(view); }

}  // namespace Vorlan
