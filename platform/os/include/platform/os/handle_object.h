#pragma once
// Base of every object the layer hands out as a HANDLE (internal to the layer).
#include "platform/os/handle.h"

namespace Platform {

class HandleObject {
 public:
  virtual ~HandleObject() = default;
};

// Registers `object` as a live handle and returns it as a HANDLE.
HANDLE RegisterHandle(HandleObject* object);

// The live object behind `handle` when it is of type T; null otherwise.
HandleObject* LookupHandle(HANDLE handle);
template <typename T>
T* HandleAs(HANDLE handle) {
  return dynamic_cast<T*>(LookupHandle(handle));
}

}  // namespace Platform
