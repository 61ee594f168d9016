#pragma once
// Base of everything the runtime initialises, starts, stops and uninitialises: the internal
// subsystems, the plug-in instances and what an application adds itself. Held by shared_ptr and
// never copied. The run sequence calls every operation on its own thread; GetName may be called
// from any thread.
//
// The order of the virtual operations is part of the plug-in interface: plug-ins built against
// this header derive from it, so keep the declaration order.
#include <mutex>
#include <string>

namespace Vorlan {

class Configuration;
class OptionSet;

class Subsystem {
 public:
  Subsystem();
  Subsystem(const Subsystem&) = delete;
  Subsystem& operator=(const Subsystem&) = delete;

  // Base form: the most-derived class name as "Namespace::Class", worked out once. The text
  // lives as long as the subsystem.
  virtual const char* GetName() const;
  virtual ~Subsystem();
  // false asks the manager to drop this subsystem.
  virtual bool Initialize(Configuration& config) = 0;
  virtual void Uninitialize() = 0;
  virtual void Start();
  virtual void Stop();
  virtual void DefineOptions(OptionSet& options);
  virtual void AfterModuleInit();
  virtual void AfterModuleStart();

 private:
  mutable std::once_flag nameOnce_;
  mutable std::string name_;  // written once under nameOnce_
};

}  // namespace Vorlan
