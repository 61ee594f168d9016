#pragma once
// The calling thread's last error code, numbered as Windows numbers them, so the system's code
// keeps its error texts and comparisons ("126:" for a missing library).
#include <cstdint>

namespace Platform {

constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorInvalidData = 13;
constexpr uint32_t kErrorMoreData = 234;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorInsufficientBuffer = 122;
constexpr uint32_t kErrorModNotFound = 126;
constexpr uint32_t kErrorProcNotFound = 127;
constexpr uint32_t kErrorAlreadyExists = 183;
constexpr uint32_t kErrorBadExeFormat = 193;
constexpr uint32_t kErrorNoMoreItems = 259;
constexpr uint32_t kErrorPrivilegeNotHeld = 1314;
constexpr uint32_t kErrorNoToken = 1008;
constexpr uint32_t kErrorNoSuchLogonSession = 1312;
constexpr uint32_t kErrorFileExists = 80;
constexpr uint32_t kErrorBufferOverflow = 111;
constexpr uint32_t kErrorNotFound = 1168;
constexpr uint32_t kErrorNoneMapped = 1332;

uint32_t GetLastError();
void SetLastError(uint32_t code);

// Maps an errno value onto the nearest Windows error code.
uint32_t ErrorFromErrno(int err);

}  // namespace Platform
