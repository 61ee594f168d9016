/*
 * Runs modules through their life while leaving the search, loading and unloading of libraries to
 * LibrarySearch. Load passes on the configured directory and the rules for modules, and receives
 * the accepted ones in loaded_. Init, Start, AfterStart, Stop and UnInit then walk loaded_ in its
 * stored order, and Unload hands it back to be emptied of its libraries.
 */
#include "application/module/module_loader.h"

#include <cstdint>
#include <string>

#include "application_base/log/log_line.h"
#include "foundation/config/configuration.h"
#include "foundation/thread/steady_clock.h"
#include "foundation/version.h"

namespace Vorlan {

namespace {

// Filled by position, so the values must follow the order of the fields in Rules.
const LibrarySearch::Rules kRules = {
    "Vorlan::ModuleLoader::Load",
    "___InstantiateVorlanModule___",
    "___UninstantiateVorlanModule___",
    "Module",
    1,  // a refused module is information, unlike a refused plug-in
};

// startNs must come from SteadyNowNs. The division drops the fraction: 2,750,000 ns gives 2.
int64_t ElapsedMs(int64_t startNs) { return (SteadyNowNs() - startNs) / 1000000; }

}  // namespace

ModuleLoader::ModuleLoader() = default;
ModuleLoader::~ModuleLoader() = default;

// host.config is dereferenced at once and must not be null. Without a "module.unload" setting the
// flag is false.
void ModuleLoader::Load(const LibrarySearch::Host& host) {
  const std::string dir = host.config->GetString("module.dir");
  const std::string suffix = host.config->GetString("module.suffix");
  const bool unload = host.config->GetBool("module.unload", false);
  LibrarySearch::LoadAll<ModuleBase>(
      dir, suffix, unload, kRules, host,
      [](ModuleBase& module) {
        return module.GetName() + "(" + module.GetVersion().ToString() + ")";
      },
      loaded_);
}

void ModuleLoader::Init() {
  for (const auto& kept : loaded_) {
    const int64_t start = SteadyNowNs();
    kept.object->Initialize();
    const int64_t cost = ElapsedMs(start);
    VORLAN_LOG(1, "Vorlan::ModuleLoader::Init")
        << "[" << kept.object->GetName() << "] Initialize cost " << cost << "ms";
  }
}

void ModuleLoader::Start() {
  for (const auto& kept : loaded_) {
    const int64_t start = SteadyNowNs();
    kept.object->Start();
    const int64_t cost = ElapsedMs(start);
    VORLAN_LOG(1, "Vorlan::ModuleLoader::Start")
        << "[" << kept.object->GetName() << "] Start cost " << cost << "ms";
  }
}

void ModuleLoader::AfterStart() {
  for (const auto& kept : loaded_) kept.object->AfterStart();
}

// Front to back like Start, not in reverse.
void ModuleLoader::Stop() {
  for (const auto& kept : loaded_) {
    kept.object->Stop();
    VORLAN_LOG(1, "Vorlan::ModuleLoader::Stop") << "[" << kept.object->GetName() << "] Stop";
  }
}

void ModuleLoader::UnInit() {
  for (const auto& kept : loaded_) {
    kept.object->Uninitialize();
    VORLAN_LOG(1, "Vorlan::ModuleLoader::UnInit")
        << "[" << kept.object->GetName() << "] Uninitialize";
  }
}

void ModuleLoader::Unload() {
  // The callback reads both the library and the object, so it has to run while the entry still
  // holds them.
  LibrarySearch::UnloadAll(loaded_, [](const LibrarySearch::Loaded<ModuleBase>& kept) {
    VORLAN_LOG(1, "Vorlan::ModuleLoader::Unload") << "UnLoad Module [" << kept.library->FileName()
                                                  << ":" << kept.object->GetName() << "] Complete";
  });
}

// Shares ownership: a returned handle keeps its module alive after loaded_ lets go.
std::vector<std::shared_ptr<ModuleBase>> ModuleLoader::GetModules() const {
  std::vector<std::shared_ptr<ModuleBase>> modules;
  modules.reserve(loaded_.size());
  for (const auto& kept : loaded_) modules.push_back(kept.object);
  return modules;
}

}  // namespace Vorlan
