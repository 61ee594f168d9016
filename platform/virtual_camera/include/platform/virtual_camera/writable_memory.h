#pragma once
// Whether a peer-named buffer may be written: the whole range must lie in memory this process
// mapped itself as private, anonymous and writable (as a mmap of its own or a large allocation
// gives), never in the heap, a stack, a file's data or shared memory. Read from
// /proc/self/maps at each call, so a region unmapped since the last call is refused.
#include <cstdint>

namespace Platform {

// False for a null address, a size of 0 or a range that wraps.
bool IsPrivateWritableMemory(uintptr_t address, uint64_t size);

}  // namespace Platform
