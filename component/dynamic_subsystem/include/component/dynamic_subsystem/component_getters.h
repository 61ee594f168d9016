#pragma once
// The plug-in's accessors of the host's components: each asks the application this library's
// object was given for the subsystem by name and casts it to the interface. Null when no object
// is held or the host has no such subsystem; the caller then leaves out what needs it. The
// pointers stay valid while the host's managers hold the subsystems (until Uninit).
//
// The host has accessors of the same names and signatures (application/component/accessors.h)
// that go through the global application instead. These live in their own inline namespace, so
// plug-in code calls them as Vorlan::GetTimer() while the two never share a symbol; a file that
// includes both headers gets an ambiguity error instead of a silent choice.
#include "application/component/logger.h"
#include "application/component/thread_pool.h"
#include "application/component/timer.h"

namespace Vorlan {
inline namespace Plugin {

Component::Logger* GetLogger();      // "LoggerSystem"
Component::Timer* GetTimer();        // "TimerSystem"
Component::ThreadPool* GetThreadPool();  // "ThreadPoolSystem"

}  // namespace Plugin
}  // namespace Vorlan
