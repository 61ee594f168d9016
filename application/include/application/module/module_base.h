#pragma once
// The object a module library makes. The host calls it on the life-cycle thread only and never
// deletes it: the object belongs to its library. The order of the virtual operations is the layout
// a module library must match; the host calls only GetName, GetVersion, GetDependencies, Accept,
// BeforeUnload, Initialize, Start, Stop, Uninitialize and AfterStart.
#include <string>
#include <vector>

namespace Vorlan {

class Version;

class ModuleBase {
 public:
  // Descriptive operations kept for the layout; no part of the host calls them.
  virtual std::string GetId() { return std::string(); }
  virtual std::string GetDisplayName() { return std::string(); }
  virtual std::string GetDescription() { return std::string(); }
  virtual std::string GetVendor() { return std::string(); }
  virtual std::string GetCopyright() { return std::string(); }

  virtual std::string GetName() = 0;
  virtual std::string GetCategory() { return std::string(); }
  virtual Version GetVersion() = 0;
  virtual std::string GetHomepage() { return std::string(); }
  virtual std::string GetConfigPrefix() { return std::string(); }

  // Names of modules that should come before this one.
  virtual std::vector<std::string> GetDependencies() { return {}; }
  // false refuses the load; the library is freed at once.
  virtual bool Accept() { return true; }
  virtual void BeforeUnload() {}
  // The host does not look at the result: a module reporting failure still runs on.
  virtual bool Initialize() { return true; }
  virtual void Start() {}
  virtual void Stop() {}
  virtual void Uninitialize() {}
  virtual void AfterInit() {}
  virtual void AfterStart() {}

 protected:
  // Only the library destroys its object.
  ~ModuleBase() = default;
};

}  // namespace Vorlan
