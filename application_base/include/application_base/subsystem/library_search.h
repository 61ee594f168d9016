#pragma once
// The walk the plug-in and the module loaders share: find the libraries below a folder, refuse the
// untrusted ones, load each with its own folder as the search folder, ask its instantiate entry for
// the object, keep what accepts, report every step, and put the kept ones in dependency order.
// The loaders plug in their entry names, their log texts and what they say of a loaded object.
// All of it runs on the life-cycle thread.
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/system/shared_library.h"

namespace Vorlan {

class Application;
class Configuration;

namespace LibrarySearch {

// What a loader needs of the program that hosts it.
struct Host {
  // Handed to every library's instantiate entry; not owned.
  Application* application = nullptr;
  // Read for the loaders' settings; not owned.
  const Configuration* config = nullptr;
  // Called with an address inside a library right before that library is freed, so that what the
  // library left with the host (its at-exit callbacks) goes with its code. May be null.
  void (*beforeFree)(const void* addressInLibrary) = nullptr;
};

struct Entry {
  std::string path;    // full path, UTF-8
  std::string folder;  // the folder holding it
  std::string stem;    // file name without its extension
  // False for a file the process should not load: writable by other accounts, owned by another
  // account than this one or the system's, or below a folder such an account could change.
  bool trusted = true;
};

// The libraries below `folder`: every entry whose extension is ".dll" in any letter case and
// whose stem ends with `suffix` (letter case counts), depth first, a folder's entries in name
// order. Untrusted entries are listed in their place, so that their refusal is reported in the
// order of the walk.
std::vector<Entry> Find(const std::string& folder, const std::string& suffix);

// The load-failure text for an untrusted library: "5:" and the system's message.
std::string UntrustedLibraryError();

// One loader's part of the walk.
struct Rules {
  const char* function;            // the function name of the walk's log lines
  const char* instantiateEntry;    // T* (*)(Application*)
  const char* uninstantiateEntry;  // void (*)(), optional in a library
  const char* kind;                // "DynamicSystem" or "Module", in the refuse and success lines
  int refuseLevel;                 // the level of the refuse line
};

// One opened library with its instantiate entry. Freeing it first tells the host
// (Host::beforeFree) with the entry's address.
class OpenLibrary {
 public:
  explicit OpenLibrary(std::string fileName) : fileName_(std::move(fileName)) {}
  OpenLibrary(const OpenLibrary&) = delete;
  OpenLibrary& operator=(const OpenLibrary&) = delete;
  ~OpenLibrary();

  const std::string& FileName() const { return fileName_; }
  SharedLibrary& Library() { return library_; }
  void* Instantiate() const { return instantiate_; }

 private:
  friend std::unique_ptr<OpenLibrary> Open(const Entry&, const Rules&, const Host&);
  std::string fileName_;
  SharedLibrary library_;
  void* instantiate_ = nullptr;
  void (*beforeFree_)(const void*) = nullptr;
};

// Opens the library of `entry` and finds its instantiate entry; logs and returns null for an
// untrusted file, a failed load or a missing entry (the library is then freed at once).
std::unique_ptr<OpenLibrary> Open(const Entry& entry, const Rules& rules, const Host& host);
void ReportRefused(const Rules& rules, const std::string& fileName);
void ReportLoaded(const Rules& rules, const std::string& fileName, const std::string& label);

// The host's handle on an object that its library owns: it never deletes. With `unload` its
// release writes "Uninstantiate " + name to standard output and calls the library's uninstantiate
// entry (when the library has one); without, the release does nothing.
template <typename T>
std::shared_ptr<T> MakeHostHandle(T* object, const std::string& name, void (*uninstantiate)(),
                                  bool unload) {
  if (!unload) return std::shared_ptr<T>(object, [](T*) {});
  return std::shared_ptr<T>(object, [name, uninstantiate](T*) {
    std::cout << "Uninstantiate " << name << std::endl;
    if (uninstantiate) uninstantiate();
  });
}

// The dependency order of both loaders: a stable top-down merge sort that re-links nodes, where
// `before(x, y)` says whether x must move in front of y. Only pairs the merge compares are put in
// order, so chains are not guaranteed to end sorted.
template <typename T, typename Before>
void DependencyMergeSort(std::list<T>& items, Before before) {
  if (items.size() < 2) return;
  std::list<T> second;
  auto middle = items.begin();
  std::advance(middle, items.size() / 2);
  second.splice(second.begin(), items, middle, items.end());
  DependencyMergeSort(items, before);
  DependencyMergeSort(second, before);
  auto current = items.begin();
  while (current != items.end() && !second.empty()) {
    if (before(second.front(), *current)) {
      items.splice(current, second, second.begin());
    } else {
      ++current;
    }
  }
  items.splice(items.end(), second);
}

// A kept object with its library. The handle is released before the library is freed.
template <typename T>
struct Loaded {
  std::shared_ptr<OpenLibrary> library;
  std::shared_ptr<T> object;

  Loaded() = default;
  Loaded(Loaded&&) = default;
  Loaded& operator=(Loaded&&) = default;
  ~Loaded() { object.reset(); }
};

// The whole walk below `folder`: T must offer Accept, GetName and GetDependencies. `label` gives
// what the success line says after the file name and ":". Appends the kept objects to `loaded`
// and puts the list in dependency order.
template <typename T, typename Label>
void LoadAll(const std::string& folder, const std::string& suffix, bool unload,
             const Rules& rules, const Host& host, Label label, std::list<Loaded<T>>& loaded) {
  using Instantiate = T* (*)(Application*);
  using Uninstantiate = void (*)();
  std::map<std::string, std::set<std::string>> dependencies;
  for (const Entry& entry : Find(folder, suffix)) {
    std::unique_ptr<OpenLibrary> library = Open(entry, rules, host);
    if (!library) continue;
    auto instantiate = reinterpret_cast<Instantiate>(library->Instantiate());
    T* object = instantiate(host.application);
    auto uninstantiate =
        reinterpret_cast<Uninstantiate>(library->Library().GetSymbol(rules.uninstantiateEntry));
    if (!object || !object->Accept()) {
      // A refused object goes back to its library before the library is freed.
      if (object && uninstantiate) uninstantiate();
      ReportRefused(rules, library->FileName());
      continue;
    }
    const std::string name = object->GetName();
    Loaded<T> kept;
    kept.library = std::move(library);
    kept.object = MakeHostHandle(object, name, uninstantiate, unload);
    for (const auto& dependency : object->GetDependencies()) dependencies[name].insert(dependency);
    ReportLoaded(rules, kept.library->FileName(), label(*object));
    loaded.push_back(std::move(kept));
  }
  DependencyMergeSort(loaded, [&dependencies](const Loaded<T>& x, const Loaded<T>& y) {
    const std::string xName = x.object->GetName(), yName = y.object->GetName();
    return dependencies[yName].count(xName) != 0 && dependencies[xName].count(yName) == 0;
  });
}

// Lets every kept object prepare (BeforeUnload), releases it and frees its library, in list
// order; `after` runs for each after its BeforeUnload. An exception leaves the rest listed, the
// one that threw included; a second call finds nothing done twice.
template <typename T, typename After>
void UnloadAll(std::list<Loaded<T>>& loaded, After after) {
  for (auto& kept : loaded) {
    if (!kept.object) continue;
    kept.object->BeforeUnload();
    after(kept);
    kept.object.reset();
  }
  while (!loaded.empty()) loaded.pop_front();
}

}  // namespace LibrarySearch
}  // namespace Vorlan
