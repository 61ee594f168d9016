#pragma once
// Names of the framework's threads. Every framework thread names itself once, when it starts.
#include <string>

namespace Vorlan {

// Names the calling thread (UTF-8). Never fails and never throws.
void SetCurrentThreadName(const std::string& name);

// The full name given to the calling thread; empty when it was never named.
std::string GetCurrentThreadName();

}  // namespace Vorlan
