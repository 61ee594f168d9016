#pragma once
// Owns one handle of the platform layer and closes it. Null and the all-bits-set value count as
// no handle. Movable, not copyable.
#include "platform/os/handle.h"

namespace Vorlan {

class HandleGuard {
 public:
  HandleGuard() = default;
  explicit HandleGuard(Platform::HANDLE handle) : handle_(handle) {}
  ~HandleGuard() { Close(); }
  HandleGuard(HandleGuard&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  HandleGuard& operator=(HandleGuard&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = other.handle_;
      other.handle_ = nullptr;
    }
    return *this;
  }
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;

  bool IsValid() const { return handle_ != nullptr && handle_ != Platform::InvalidHandleValue(); }
  Platform::HANDLE Get() const { return handle_; }
  // For calls that hand the handle back through a pointer; closes a held one first.
  Platform::HANDLE* Receive() {
    Close();
    return &handle_;
  }
  void Close() {
    if (!IsValid()) return;
    Platform::HANDLE handle = handle_;
    handle_ = nullptr;
    Platform::CloseHandle(handle);
  }

 private:
  Platform::HANDLE handle_ = nullptr;
};

}  // namespace Vorlan
