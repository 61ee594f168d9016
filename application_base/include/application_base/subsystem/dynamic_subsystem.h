#pragma once
// Base of every plug-in (dynamic subsystem). A plug-in library makes exactly one object of a class
// derived from this one; the host's loader drives it as a Subsystem and additionally asks Accept,
// GetDependencies and BeforeUnload. The host holds the object through a non-owning handle: the
// library's own holder is the only owner.
//
// The order of the virtual operations is part of the plug-in interface: keep it.
#include <string>
#include <vector>

#include "application_base/subsystem/subsystem.h"

namespace Vorlan {

class Application;

class DynamicSubsystem : public Subsystem {
 public:
  explicit DynamicSubsystem(Application* application);
  ~DynamicSubsystem() override;

  // false makes the loader refuse this plug-in and free its library.
  virtual bool Accept();
  // Called at the end of the run, right before the host releases its handle.
  virtual void BeforeUnload();
  // Names of plug-ins of the same folder that should come before this one.
  virtual std::vector<std::string> GetDependencies();
  // The host this object was made for; not owned.
  virtual Application* GetApplication();

 private:
  Application* application_;
};

}  // namespace Vorlan
