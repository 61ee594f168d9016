/*
 * Ends the process through _exit, skipping atexit handlers and static destructors.
 */
#include "platform/os/terminate.h"

#include <unistd.h>

namespace Platform {

void TerminateCurrentProcess(int code) { _exit(code); }

}  // namespace Platform
