#pragma once
// Output from inside a signal handler, where locks, allocation and stdio are out of reach.
#include <cstddef>

namespace Platform {

// Writes all `size` bytes of `text` to descriptor `fd` with write(2) alone, going on after a
// partial or interrupted write; errno is left as it was. Async-signal-safe. false when the
// descriptor takes no more (closed, broken pipe, full disk): what went before it stays written.
bool SignalSafeWrite(int fd, const char* text, std::size_t size);

// The same to the standard error descriptor.
bool SignalSafeWriteStandardError(const char* text, std::size_t size);

}  // namespace Platform
