#pragma once
// Loads the module libraries below `module.dir` and walks their objects through the life cycle
// directly, always in list order (the dependency order fixed at load; Stop, UnInit and Unload do
// not reverse it). All operations run on the life-cycle thread; the loader has no lock and no
// state flags, so a walk visits whatever the list holds.
#include <list>
#include <memory>
#include <vector>

#include "application/module/module_base.h"
#include "application_base/subsystem/library_search.h"

namespace Vorlan {

class ModuleLoader {
 public:
  ModuleLoader();
  ModuleLoader(const ModuleLoader&) = delete;
  ModuleLoader& operator=(const ModuleLoader&) = delete;
  ~ModuleLoader();

  // Loads every matching library below `module.dir` (suffix `module.suffix`, release switch
  // `module.unload`, all read from the host's configuration).
  void Load(const LibrarySearch::Host& host);
  void Init();
  void Start();
  void AfterStart();
  void Stop();
  void UnInit();
  // BeforeUnload and release of every module, then every library is freed.
  void Unload();
  std::vector<std::shared_ptr<ModuleBase>> GetModules() const;

 private:
  std::list<LibrarySearch::Loaded<ModuleBase>> loaded_;
};

}  // namespace Vorlan
