#pragma once
// Windows-shaped handles of the layer. A HANDLE is an owned object of the layer; CloseHandle
// releases it. Null and InvalidHandleValue() stand for "no handle", as on Windows.
#include <cstdint>

namespace Platform {

using HANDLE = void*;

inline HANDLE InvalidHandleValue() { return reinterpret_cast<HANDLE>(~uintptr_t{0}); }

// Closes a handle that the layer returned; false (kErrorInvalidHandle) for anything else.
bool CloseHandle(HANDLE handle);

}  // namespace Platform
