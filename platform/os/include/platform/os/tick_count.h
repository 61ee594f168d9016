#pragma once
// Stand-in for GetTickCount: milliseconds since the system started, as an unsigned 32-bit count
// that wraps after about 49.7 days. Monotonic (not moved by clock changes). Thread-safe.
#include <cstdint>

namespace Platform {

uint32_t GetTickCount();

}  // namespace Platform
