#pragma once
// Loads the module libraries below `module.dir` and walks their objects through the life cycle
// directly, always in list order (the dependency order fixed at load; Stop, UnInit and Unload do
// not reverse it). All operations run on the life-cycle thread; the loader has no lock and no
// state flags, so a walk visits whatever the list holds.
#include <list>
#include <memory>
#include <vector>

#include "application/module/module_base.h"

namespace Vorlan {

struct ModuleContext;

class ModuleLoader {
 public:
  ModuleLoader();
  ModuleLoader(const ModuleLoader&) = delete;
  ModuleLoader& operator=(const ModuleLoader&) = delete;
  ~ModuleLoader();

  void Load();
  void Init();
  void Start();
  void AfterStart();
  void Stop();
  void UnInit();
  // BeforeUnload and release of every module, then every library is freed.
  void Unload();
  std::vector<std::shared_ptr<ModuleBase>> GetModules() const;

 private:
  std::list<std::shared_ptr<ModuleContext>> contexts_;
};

}  // namespace Vorlan
