#include "component/dynamic_subsystem/plugin_exports.h"

namespace Vorlan {
namespace PluginGlue {

namespace {
// The library's only owner of its object. Destroyed, at the latest, when the library is unloaded.
std::shared_ptr<DynamicSubsystem> g_instance;
}  // namespace

DynamicSubsystem* Instantiate(Application* application, const Factory& factory) {
  if (!g_instance) g_instance = factory(application);
  return g_instance.get();
}

void Uninstantiate() { g_instance.reset(); }

Application* ApplicationInstance() { return g_instance ? g_instance->GetApplication() : nullptr; }

std::shared_ptr<DynamicSubsystem> Instance() { return g_instance; }

}  // namespace PluginGlue
}  // namespace Vorlan
