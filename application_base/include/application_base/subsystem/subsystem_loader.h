#pragma once
// Host side of the plug-in interface: finds the plug-in libraries below one folder, keeps the
// single object of every library that accepts the load, orders them by the dependencies they
// declare and hands them out; at the end lets each prepare, releases it and frees its library.
// All operations run on the life-cycle thread; the loader has no lock.
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "application_base/subsystem/library_search.h"
#include "application_base/subsystem/subsystem.h"

namespace Vorlan {

class DynamicSubsystem;

class SubsystemLoader {
 public:
  SubsystemLoader();
  SubsystemLoader(const SubsystemLoader&) = delete;
  SubsystemLoader& operator=(const SubsystemLoader&) = delete;
  ~SubsystemLoader();

  // Loads every matching library below `folder` (UTF-8); a missing folder is no error. Reads
  // `dynamicsystem.suffix` and `dynamicsystem.unload` from the host's configuration.
  void Load(const std::string& folder, const LibrarySearch::Host& host);
  // The kept plug-ins, in list order.
  std::vector<std::shared_ptr<Subsystem>> GetSubsystems() const;
  // BeforeUnload and release of every plug-in, then every library is freed; a second call finds
  // nothing to do.
  void Clear();

 private:
  std::list<LibrarySearch::Loaded<DynamicSubsystem>> loaded_;
};

}  // namespace Vorlan
