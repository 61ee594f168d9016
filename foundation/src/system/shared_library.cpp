/*
 * Loads a dynamic library, finds symbols in it and keeps the text of a failed load. The impl owns
 * at most one module: Load frees the previous one and the destructor the last, so pointers from
 * GetSymbol must not be used beyond either.
 */
#include "foundation/system/shared_library.h"

#include "foundation/exception/framework_exception.h"
#include "foundation/string/string_convert.h"
#include "platform/os/handle.h"
#include "platform/os/last_error.h"
#include "platform/os/library.h"

namespace Vorlan {

class SharedLibraryImpl {
 public:
  std::string error;
  Platform::HMODULE module = nullptr;

  bool HoldsModule() const {
    return module != nullptr && module != static_cast<Platform::HMODULE>(Platform::InvalidHandleValue());
  }
  // Clearing the handle keeps the destructor from freeing the module a second time if Load throws
  // after this call.
  void Free() {
    if (HoldsModule()) Platform::FreeLibrary(module);
    module = nullptr;
  }
};

SharedLibrary::SharedLibrary() : impl_(std::make_unique<SharedLibraryImpl>()) {}

SharedLibrary::~SharedLibrary() { impl_->Free(); }

bool SharedLibrary::Load(const std::string& path) {
  impl_->Free();
  const std::wstring widePath = Utf8ToWide(path);
  Platform::HMODULE module = Platform::LoadLibraryW(widePath.c_str());
  if (module == nullptr) {
    // Read before anything else, since further system calls can overwrite the error code.
    const uint32_t code = Platform::GetLastError();
    // A file that is there but cannot be loaded: the loader's own reason says more than the
    // generic text of the error number.
    const std::string reason = code == Platform::kErrorBadExeFormat
                                   ? Platform::LastLoadErrorText()
                                   : FormatSystemError(code);
    // Number first, then the reason: code 126 gives "126:" and its system text.
    impl_->error = std::to_string(code) + ":" + reason;
  }
  impl_->module = module;
  return impl_->HoldsModule();
}

void* SharedLibrary::GetSymbol(const std::string& name) const {
  if (!impl_->HoldsModule()) return nullptr;
  return Platform::GetProcAddress(impl_->module, name.c_str());
}

std::string SharedLibrary::GetError() const { return impl_->error; }

}  // namespace Vorlan
