/*
 * Finds module libraries in the configured directory, loads them and drives the modules through
 * their life. Load fills contexts_ and sorts it by dependency; the later phases walk that list
 * from front to back. It needs the global application and its configuration to exist first. A
 * library that cannot be used is logged and skipped, so one failure does not keep the others from
 * loading. Unload releases the modules before it drops the contexts that hold their libraries.
 */
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "application/application/application.h"
#include "application/application/at_exit.h"
#include "application/module/module_loader.h"
#include "application_base/subsystem/subsystem_loader.h"
#include "foundation/config/layered_configuration.h"
#include "foundation/version.h"
#include "foundation/string/string_convert.h"
#include "foundation/system/shared_library.h"
#include "platform/logging/mlog.h"
#include "platform/os/library.h"

namespace Vorlan {

// Destroyed in reverse field order, so the module handle's release hook runs while the library
// is still loaded.
struct ModuleContext {
  ~ModuleContext();
  // File stem, used in log lines because it is known even before the module can be asked for its
  // name.
  std::string fileName;
  SharedLibrary library;
  std::shared_ptr<ModuleBase> module;
};

namespace {

// Looked up by exact spelling, so a library must export these names undecorated.
constexpr char kInstantiateEntry[] = "___InstantiateVorlanModule___";
constexpr char kUninstantiateEntry[] = "___UninstantiateVorlanModule___";

using InstantiateFunction = ModuleBase* (*)(Application*);
using UninstantiateFunction = void (*)();

#define MODULE_LOG(level, function) LogMessage(__FILE__, __LINE__, function, level).stream()

// Whole milliseconds, rounded down: 1,999,999 ns gives 1.
int64_t ElapsedMs(std::chrono::steady_clock::time_point start) {
  return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count() /
                              1000000);
}

}  // namespace

ModuleContext::~ModuleContext() {
  // Reset by hand so that the module's teardown comes before the drop below: a callback it
  // registers while going away is then dropped too. Both steps need the library, which is
  // destroyed only after this body.
  module.reset();
  // What the library registered to run at exit goes with its code.
  DropAtExitCallbacksOf(library.GetSymbol(kInstantiateEntry));
}

ModuleLoader::ModuleLoader() = default;
ModuleLoader::~ModuleLoader() = default;

void ModuleLoader::Load() {
  static const char kFunction[] = "Vorlan::ModuleLoader::Load";
  Application* application = ___GetGlobalApplication___();
  Configuration& config = *application->GetConfig();
  const std::string dir = config.GetString("module.dir");
  const std::string suffix = config.GetString("module.suffix");
  const bool unload = config.GetBool("module.unload", false);

  // Module name to the names it depends on, collected while loading because the sort needs the
  // complete picture.
  std::map<std::string, std::set<std::string>> dependencies;
  for (const auto& entry : LibrarySearch::Find(dir, suffix)) {
    // Checked before the library is loaded, so none of its code runs.
    if (!entry.trusted) {
      MODULE_LOG(2, kFunction) << "Load Module [" << entry.stem
                               << "] Fail:" << LibrarySearch::UntrustedLibraryError();
      continue;
    }
    // Until it is pushed to contexts_, this is the only reference: each continue below destroys
    // the context and its library with it.
    auto context = std::make_shared<ModuleContext>();
    context->fileName = entry.stem;
    // Lets Windows find the DLLs this library links to in the library's own folder, so it must
    // come before the load. Each round replaces the folder of the one before.
    Platform::SetDllDirectoryW(Utf8ToWide(entry.folder).c_str());
    if (!context->library.Load(entry.path)) {
      MODULE_LOG(2, kFunction) << "Load Module [" << context->fileName
                               << "] Fail:" << context->library.GetError();
      continue;
    }
    auto instantiate =
        reinterpret_cast<InstantiateFunction>(context->library.GetSymbol(kInstantiateEntry));
    if (!instantiate) {
      MODULE_LOG(2, kFunction) << "Load Module [" << context->fileName << "] Fail, No Export";
      continue;
    }
    ModuleBase* object = instantiate(application);
    if (!object || !object->Accept()) {
      // A refused module is information, unlike a refused plug-in.
      MODULE_LOG(1, kFunction) << "Load Module [" << context->fileName << "] Refuse";
      continue;
    }
    // May be null, as the export is not checked here; the handle receives it either way.
    auto uninstantiate =
        reinterpret_cast<UninstantiateFunction>(context->library.GetSymbol(kUninstantiateEntry));
    const std::string name = object->GetName();
    context->module = LibrarySearch::MakeHostHandle(object, name, uninstantiate, unload);
    contexts_.push_back(context);
    // Keyed by the module's own name, not the file stem, because dependencies are declared by
    // module name.
    for (const auto& dependency : object->GetDependencies()) dependencies[name].insert(dependency);
    MODULE_LOG(1, kFunction) << "Load Module [" << context->fileName << ":" << name << "("
                             << object->GetVersion().ToString() << ")] Success";
  }

  // x goes before y when y names x and x does not name y. If B depends on A, (A, B) gives true and
  // (B, A) false; two modules that name each other give false both ways. Only direct dependencies
  // count, so unrelated pairs do not form a consistent group and std::sort, which needs a strict
  // weak ordering, would not do.
  LibrarySearch::DependencyMergeSort(
      contexts_, [&dependencies](const std::shared_ptr<ModuleContext>& x,
                                 const std::shared_ptr<ModuleContext>& y) {
        const std::string xName = x->module->GetName(), yName = y->module->GetName();
        return dependencies[yName].count(xName) != 0 && dependencies[xName].count(yName) == 0;
      });
}

void ModuleLoader::Init() {
  for (const auto& context : contexts_) {
    const auto start = std::chrono::steady_clock::now();
    context->module->Initialize();
    // Taken before the log line is built, so logging is not counted.
    const int64_t cost = ElapsedMs(start);
    MODULE_LOG(1, "Vorlan::ModuleLoader::Init")
        << "[" << context->module->GetName() << "] Initialize cost " << cost << "ms";
  }
}

void ModuleLoader::Start() {
  for (const auto& context : contexts_) {
    const auto start = std::chrono::steady_clock::now();
    context->module->Start();
    const int64_t cost = ElapsedMs(start);
    MODULE_LOG(1, "Vorlan::ModuleLoader::Start")
        << "[" << context->module->GetName() << "] Start cost " << cost << "ms";
  }
}

void ModuleLoader::AfterStart() {
  for (const auto& context : contexts_) context->module->AfterStart();
}

// Walks the list in the same direction as Start, not in reverse.
void ModuleLoader::Stop() {
  for (const auto& context : contexts_) {
    context->module->Stop();
    MODULE_LOG(1, "Vorlan::ModuleLoader::Stop") << "[" << context->module->GetName() << "] Stop";
  }
}

void ModuleLoader::UnInit() {
  for (const auto& context : contexts_) {
    context->module->Uninitialize();
    MODULE_LOG(1, "Vorlan::ModuleLoader::UnInit")
        << "[" << context->module->GetName() << "] Uninitialize";
  }
}

void ModuleLoader::Unload() {
  for (const auto& context : contexts_) {
    // A module is already null if an earlier Unload was cut short by an exception; this lets a
    // second call carry on.
    if (!context->module) continue;
    context->module->BeforeUnload();
    MODULE_LOG(1, "Vorlan::ModuleLoader::Unload") << "UnLoad Module [" << context->fileName << ":"
                                                  << context->module->GetName() << "] Complete";
    // Gives up the handle while every context is still in the list, so no library held there goes
    // before the last module has had its turn.
    context->module.reset();
  }
  while (!contexts_.empty()) contexts_.pop_front();
}

// The copies share ownership, so a module outlives Unload for as long as a caller keeps one.
std::vector<std::shared_ptr<ModuleBase>> ModuleLoader::GetModules() const {
  std::vector<std::shared_ptr<ModuleBase>> modules;
  modules.reserve(contexts_.size());
  for (const auto& context : contexts_) modules.push_back(context->module);
  return modules;
}

}  // namespace Vorlan
