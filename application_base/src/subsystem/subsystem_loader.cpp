#include "application_base/subsystem/subsystem_loader.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "application/application/application.h"
#include "application/application/at_exit.h"
#include "application_base/log/log_line.h"
#include "component/dynamic_subsystem/dynamic_subsystem.h"
#include "foundation/config/layered_configuration.h"
#include "foundation/exception/framework_exception.h"
#include "foundation/string/string_convert.h"
#include "foundation/system/shared_library.h"
#include "platform/os/last_error.h"
#include "platform/os/library.h"

namespace Vorlan {

// Destroyed in reverse field order: the instance handle (whose release hook may call into the
// library) goes before the library is freed.
struct DynamicSystemContext {
  ~DynamicSystemContext();
  std::string fileName;
  SharedLibrary library;
  std::shared_ptr<DynamicSubsystem> instance;
};

namespace {

constexpr char kLibraryExtension[] = ".dll";
constexpr char kInstantiateEntry[] = "___InstantiateVorlanDynamicSubsystem___";
constexpr char kUninstantiateEntry[] = "___UninstantiateVorlanDynamicSubsystem___";
constexpr char kLoadFunction[] = "Vorlan::SubsystemLoader::Load";

using InstantiateFunction = DynamicSubsystem* (*)(Application*);
using UninstantiateFunction = void (*)();

bool Matches(const std::string& name, const std::string& suffix, std::string* stem) {
  if (name == "." || name == "..") return false;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string extension = name.substr(dot);
  if (ICompareAt(extension, 0, extension.size(), kLibraryExtension) != 0) return false;
  *stem = name.substr(0, dot);
  return EndsWith(*stem, suffix);
}

// Folder entries in name order, letter case ignored first, so the walk does not depend on the
// order in which the file system happens to list them.
bool NameOrder(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::string x = a.filename().string(), y = b.filename().string();
  std::string lx = x, ly = y;
  ToLower(lx);
  ToLower(ly);
  return lx != ly ? lx < ly : x < y;
}

void Walk(const std::filesystem::path& folder, const std::string& suffix,
          std::vector<LibrarySearch::Entry>& found) {
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error), end;
  if (error) return;
  std::vector<std::filesystem::path> entries;
  for (; it != end; it.increment(error)) {
    if (error) break;
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end(), NameOrder);
  for (const auto& entry : entries) {
    std::string stem;
    if (Matches(entry.filename().string(), suffix, &stem)) {
      found.push_back({entry.string(), folder.string(), stem,
                       Platform::IsProtectedFromOthers(entry.string())});
    }
    if (std::filesystem::is_directory(std::filesystem::symlink_status(entry, error)))
      Walk(entry, suffix, found);
  }
}

}  // namespace

namespace LibrarySearch {

std::string UntrustedLibraryError() {
  return std::to_string(Platform::kErrorAccessDenied) + ":" +
         FormatSystemError(Platform::kErrorAccessDenied);
}

std::vector<Entry> Find(const std::string& folder, const std::string& suffix) {
  std::vector<Entry> found;
  Walk(std::filesystem::u8path(folder), suffix, found);
  return found;
}

}  // namespace LibrarySearch

DynamicSystemContext::~DynamicSystemContext() {
  instance.reset();
  // What the library registered to run at exit goes with its code.
  DropAtExitCallbacksOf(library.GetSymbol(kInstantiateEntry));
}

SubsystemLoader::SubsystemLoader() = default;
SubsystemLoader::~SubsystemLoader() = default;

void SubsystemLoader::Load(const std::string& folder) {
  Application* application = ___GetGlobalApplication___();
  Configuration& config = *application->GetConfig();
  const std::string suffix = config.GetString("dynamicsystem.suffix");
  const bool unload = config.GetBool("dynamicsystem.unload", false);

  std::map<std::string, std::set<std::string>> dependencies;
  for (const auto& entry : LibrarySearch::Find(folder, suffix)) {
    if (!entry.trusted) {
      VORLAN_LOG(2, kLoadFunction) << "Load Module [" << entry.stem << "] Fail:"
                                   << LibrarySearch::UntrustedLibraryError();
      continue;
    }
    auto context = std::make_shared<DynamicSystemContext>();
    context->fileName = entry.stem;
    Platform::SetDllDirectoryW(Utf8ToWide(entry.folder).c_str());
    if (!context->library.Load(entry.path)) {
      VORLAN_LOG(2, kLoadFunction) << "Load Module [" << context->fileName
                                   << "] Fail:" << context->library.GetError();
      continue;
    }
    auto instantiate =
        reinterpret_cast<InstantiateFunction>(context->library.GetSymbol(kInstantiateEntry));
    if (!instantiate) {
      VORLAN_LOG(2, kLoadFunction) << "Load Module [" << context->fileName << "] Fail, No Export";
      continue;
    }
    DynamicSubsystem* object = instantiate(application);
    if (!object || !object->Accept()) {
      VORLAN_LOG(2, kLoadFunction) << "Load DynamicSystem [" << context->fileName << "] Refuse";
      continue;
    }
    auto uninstantiate =
        reinterpret_cast<UninstantiateFunction>(context->library.GetSymbol(kUninstantiateEntry));
    const std::string name = object->GetName();
    context->instance = LibrarySearch::MakeHostHandle(object, name, uninstantiate, unload);
    contexts_.push_back(context);
    for (const auto& dependency : object->GetDependencies()) dependencies[name].insert(dependency);
    VORLAN_LOG(1, kLoadFunction) << "Load DynamicSystem [" << context->fileName << ":" << name
                                 << "] Success";
  }

  LibrarySearch::DependencyMergeSort(
      contexts_, [&dependencies](const std::shared_ptr<DynamicSystemContext>& x,
                                 const std::shared_ptr<DynamicSystemContext>& y) {
        const std::string xName = x->instance->GetName(), yName = y->instance->GetName();
        const auto& xSet = dependencies[xName];
        const auto& ySet = dependencies[yName];
        return ySet.count(xName) != 0 && xSet.count(yName) == 0;
      });
}

std::vector<std::shared_ptr<Subsystem>> SubsystemLoader::GetSubsystems() const {
  std::vector<std::shared_ptr<Subsystem>> subsystems;
  subsystems.reserve(contexts_.size());
  for (const auto& context : contexts_) subsystems.push_back(context->instance);
  return subsystems;
}

void SubsystemLoader::Clear() {
  for (auto& context : contexts_) {
    if (!context->instance) continue;
    context->instance->BeforeUnload();
    context->instance.reset();
  }
  while (!contexts_.empty()) contexts_.pop_front();
}

}  // namespace Vorlan
