#pragma once
// Host side of the plug-in interface: finds the plug-in libraries below one folder, keeps the
// single object of every library that accepts the load, orders them by the dependencies they
// declare and hands them out; at the end lets each prepare, releases it and frees its library.
// All operations run on the life-cycle thread; the loader has no lock.
#include <iostream>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "application_base/subsystem/subsystem.h"

namespace Vorlan {

struct DynamicSystemContext;

class SubsystemLoader {
 public:
  SubsystemLoader();
  SubsystemLoader(const SubsystemLoader&) = delete;
  SubsystemLoader& operator=(const SubsystemLoader&) = delete;
  ~SubsystemLoader();

  // Loads every matching library below `folder` (UTF-8); a missing folder is no error.
  void Load(const std::string& folder);
  // The kept plug-ins, in list order.
  std::vector<std::shared_ptr<Subsystem>> GetSubsystems() const;
  // BeforeUnload and release of every plug-in, then every library is freed; a second call finds
  // nothing to do.
  void Clear();

 private:
  std::list<std::shared_ptr<DynamicSystemContext>> contexts_;
};

// What the plug-in and the module loaders share.
namespace LibrarySearch {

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

}  // namespace LibrarySearch
}  // namespace Vorlan
