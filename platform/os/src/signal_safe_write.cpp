/*
 * Writes a whole buffer using only write, which is async-signal-safe, continuing after partial
 * writes and interruptions.
 */
#include "platform/os/signal_safe_write.h"

#include <errno.h>
#include <unistd.h>

namespace Platform {

bool SignalSafeWrite(int fd, const char* text, std::size_t size) {
  // Restored on exit so that code interrupted by a signal handler keeps its own errno.
  const int saved = errno;
  bool complete = true;
  while (size > 0) {
    const ssize_t written = ::write(fd, text, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      complete = false;
      break;
    }
    // Zero means no progress, so retrying could loop forever.
    if (written == 0) {
      complete = false;
      break;
    }
    text += written;
    size -= static_cast<std::size_t>(written);
  }
  errno = saved;
  return complete;
}

bool SignalSafeWriteStandardError(const char* text, std::size_t size) {
  return SignalSafeWrite(STDERR_FILENO, text, size);
}

}  // namespace Platform
