#pragma once
// Stand-in for SetConsoleCtrlHandler. SIGINT, SIGQUIT, SIGHUP and SIGTERM play the console's
// interrupt, break, close and shutdown events. The signal handler only writes the event into a pipe; a dedicated
// thread reads it and calls the handlers there, most recently added first, until one returns
// true. When none does, the signal's default action ends the process, as the system's default
// handler would.
#include <cstdint>

namespace Platform {

constexpr uint32_t kCtrlCEvent = 0;      // SIGINT
constexpr uint32_t kCtrlBreakEvent = 1;  // SIGQUIT
constexpr uint32_t kCtrlCloseEvent = 2;  // SIGHUP
constexpr uint32_t kCtrlShutdownEvent = 6;  // SIGTERM

// Returns nonzero when the event was handled (the Windows BOOL convention).
using ConsoleCtrlHandlerRoutine = int (*)(uint32_t event);

// Adds or removes a handler; the signals are taken over with the first add. False when the
// handler thread or the signal handlers cannot be set up, or a removed handler was not added.
bool SetConsoleCtrlHandler(ConsoleCtrlHandlerRoutine handler, bool add);

}  // namespace Platform
