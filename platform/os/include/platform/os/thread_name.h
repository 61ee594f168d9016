#pragma once
// Stand-in for SetThreadDescription on the calling thread. The full name is kept per thread
// (what the system's code and its tests read back); the kernel, which keeps 15 bytes, gets the
// longest prefix of whole UTF-8 characters that fits, so debuggers and `top` still show it.
#include <string>

namespace Platform {

// Names the calling thread. Never fails: a name the kernel refuses is still kept in full.
void SetCurrentThreadName(const std::string& utf8Name);

// The full name last given to the calling thread; empty when it was never named.
std::string GetCurrentThreadName();

// The name as the kernel holds it for the calling thread (at most 15 bytes).
std::string GetCurrentThreadKernelName();

}  // namespace Platform
