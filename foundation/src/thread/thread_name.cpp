/*
 * Passes thread names to and from the platform layer, for the calling thread only.
 */
#include "foundation/thread/thread_name.h"

#include "platform/os/thread_name.h"

namespace Vorlan {

void SetCurrentThreadName(const std::string& name) { Platform::SetCurrentThreadName(name); }

std::string GetCurrentThreadName() { return Platform::GetCurrentThreadName(); }

}  // namespace Vorlan
