/*
 * Applies the shared library search to plug-ins: Load reads two settings from the host's
 * configuration and passes them with the plug-in rules to LoadAll, which fills loaded_.
 * GetSubsystems shares those objects with the caller, and Clear gives the same list to UnloadAll.
 */
#include "application_base/subsystem/subsystem_loader.h"

#include "application_base/subsystem/dynamic_subsystem.h"
#include "foundation/config/configuration.h"

namespace Vorlan {

namespace {

const LibrarySearch::Rules kRules = {
    "Vorlan::SubsystemLoader::Load",
    "___InstantiateVorlanDynamicSubsystem___",
    "___UninstantiateVorlanDynamicSubsystem___",
    "DynamicSystem",
    2,  // a refused plug-in is a warning, unlike a refused module
};

}  // namespace

SubsystemLoader::SubsystemLoader() = default;
SubsystemLoader::~SubsystemLoader() = default;

void SubsystemLoader::Load(const std::string& folder, const LibrarySearch::Host& host) {
  const std::string suffix = host.config->GetString("dynamicsystem.suffix");
  const bool unload = host.config->GetBool("dynamicsystem.unload", false);
  LibrarySearch::LoadAll<DynamicSubsystem>(
      folder, suffix, unload, kRules, host,
      [](DynamicSubsystem& object) { return object.GetName(); }, loaded_);
}

std::vector<std::shared_ptr<Subsystem>> SubsystemLoader::GetSubsystems() const {
  std::vector<std::shared_ptr<Subsystem>> subsystems;
  subsystems.reserve(loaded_.size());
  // The caller becomes a co-owner of each object. Such copies have to be released before Clear,
  // because the code they run, destructor included, lives in the plug-in's library.
  for (const auto& kept : loaded_) subsystems.push_back(kept.object);
  return subsystems;
}

void SubsystemLoader::Clear() { LibrarySearch::UnloadAll(loaded_, [](auto&) {}); }

}  // namespace Vorlan
