#pragma once
// The three exports of a plug-in library, defined once per library with
// VORLAN_DYNAMIC_SUBSYSTEM(ClassName), where ClassName derives from DynamicSubsystem and is
// constructible from an Application*. The library keeps its single object in one holder; the host
// calls the exports on its main thread only, so the holder takes no lock.
#include <functional>
#include <memory>

#include "application_base/subsystem/dynamic_subsystem.h"

namespace Vorlan {
namespace PluginGlue {

using Factory = std::function<std::shared_ptr<DynamicSubsystem>(Application*)>;

// The first call makes the object; later calls return it and ignore `application`.
DynamicSubsystem* Instantiate(Application* application, const Factory& factory);
// Drops the library's reference, which destroys the object; a later Instantiate makes a new one.
void Uninstantiate();
// The pointer the held object was given; null while none is held.
Application* ApplicationInstance();
// The held object (empty while none is held), for the library's own accessors.
std::shared_ptr<DynamicSubsystem> Instance();

}  // namespace PluginGlue
}  // namespace Vorlan

#define VORLAN_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

VORLAN_PLUGIN_EXPORT ::Vorlan::DynamicSubsystem* ___InstantiateVorlanDynamicSubsystem___(
    ::Vorlan::Application* application);
VORLAN_PLUGIN_EXPORT void ___UninstantiateVorlanDynamicSubsystem___();
VORLAN_PLUGIN_EXPORT ::Vorlan::Application* VorlanApplicationInstance();

#define VORLAN_DYNAMIC_SUBSYSTEM(ClassName)                                                     \
  VORLAN_PLUGIN_EXPORT ::Vorlan::DynamicSubsystem* ___InstantiateVorlanDynamicSubsystem___(     \
      ::Vorlan::Application* application) {                                                     \
    return ::Vorlan::PluginGlue::Instantiate(application, [](::Vorlan::Application* app) {      \
      return std::shared_ptr<::Vorlan::DynamicSubsystem>(std::make_shared<ClassName>(app));     \
    });                                                                                         \
  }                                                                                             \
  VORLAN_PLUGIN_EXPORT void ___UninstantiateVorlanDynamicSubsystem___() {                       \
    ::Vorlan::PluginGlue::Uninstantiate();                                                      \
  }                                                                                             \
  VORLAN_PLUGIN_EXPORT ::Vorlan::Application* VorlanApplicationInstance() {                     \
    return ::Vorlan::PluginGlue::ApplicationInstance();                                         \
  }
