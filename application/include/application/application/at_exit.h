#pragma once
// Process-wide start-up statics and the at-exit registry. Before main the character-type locale
// becomes the user's default. Functions handed to ___RegisterAtExitImpl___ run once, in
// registration order, on the exiting thread when the process ends normally (a return from main,
// std::exit, or ExitProcessOrderly); a process ended by a signal or _exit runs none.
// Registration is thread-safe; a callback may itself register (it runs in the same pass), and a
// registration after the run is ignored.
#include <functional>

#include "application/application/application.h"

VORLAN_EXECUTABLE_EXPORT void ___RegisterAtExitImpl___(const std::function<void()>& callback);

namespace Vorlan {

// Drops, without running them, the callbacks registered from the library that holds
// `addressInLibrary`. Loaders call it before they free a library: its callbacks' code goes with it.
void DropAtExitCallbacksOf(const void* addressInLibrary);

// Runs the registered callbacks not yet run; a callback's exception is dropped so the rest run.
void RunAtExitCallbacks();

// Ends the process with `code` after the at-exit callbacks and a flush of the standard streams,
// without tearing down static objects that threads still running may use.
[[noreturn]] void ExitProcessOrderly(int code);

}  // namespace Vorlan
