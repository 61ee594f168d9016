/*
 * Keeps one error code per thread, so threads do not overwrite each other's, and translates errno
 * values into these codes.
 */
#include "platform/os/last_error.h"

#include <cerrno>

namespace Platform {
namespace {
thread_local uint32_t t_lastError = kErrorSuccess;
}

uint32_t GetLastError() { return t_lastError; }
void SetLastError(uint32_t code) { t_lastError = code; }

uint32_t ErrorFromErrno(int err) {
  switch (err) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return kErrorAccessDenied;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EEXIST: return kErrorAlreadyExists;
    case EINVAL: return kErrorInvalidParameter;
    case ERANGE:
    case ENAMETOOLONG: return kErrorInsufficientBuffer;
    // Any errno not listed lands here; EIO, which the event log uses for a short write, is one.
    default: return kErrorInvalidData;
  }
}

}  // namespace Platform
