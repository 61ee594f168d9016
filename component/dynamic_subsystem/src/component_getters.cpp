/*
 * Looks up a named subsystem through the plug-in's held object anew on each call, caching nothing,
 * and gives null at the first missing link.
 */
#include "component/dynamic_subsystem/component_getters.h"

#include <memory>
#include <string>

#include "application/application/application.h"
#include "component/dynamic_subsystem/plugin_exports.h"

namespace Vorlan {

namespace {

template <typename Interface>
Interface* Find(const char* name) {
  auto instance = PluginGlue::Instance();
  Application* application = instance ? instance->GetApplication() : nullptr;
  if (!application) return nullptr;
  // The shared pointer ends with this statement, so the result lives on through the host's own
  // reference.
  return std::dynamic_pointer_cast<Interface>(application->GetSubsystem(name)).get();
}

}  // namespace

inline namespace Plugin {

Component::Logger* GetLogger() { return Find<Component::Logger>("LoggerSystem"); }
Component::Timer* GetTimer() { return Find<Component::Timer>("TimerSystem"); }
Component::ThreadPool* GetThreadPool() { return Find<Component::ThreadPool>("ThreadPoolSystem"); }

}  // namespace Plugin

}  // namespace Vorlan
