/*
 * Keeps an application's subsystem managers, loaders, configuration, command-line options, paths
 * and timestamps as public fields with no logic. Code that holds the object must keep its own
 * order and locking, since nothing here checks either.
 */
#pragma once
// The application's private state, in the order the object's life relies on: members are
// destroyed in reverse, so the managers go last.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "application/module/module_loader.h"
#include "application_base/subsystem/subsystem_loader.h"
#include "application_base/subsystem/subsystem_manager.h"
#include "foundation/config/configuration.h"
#include "foundation/config/layered_configuration.h"
#include "foundation/config/switch_configuration.h"
#include "foundation/option/option_set.h"
#include "foundation/thread/event.h"
#include "platform/os/named_event.h"

namespace Vorlan {

class ApplicationImpl {
 public:
  SubsystemManager core;
  SubsystemManager internal;
  SubsystemManager custom;
  std::vector<std::shared_ptr<Subsystem>> subsystems;
  ModuleLoader moduleLoader;
  SubsystemLoader coreLoader;
  SubsystemLoader internalLoader;
  SubsystemLoader customLoader;
  // Sole owner, which also makes the whole class non-copyable. Declared after the loaders, so it
  // is already gone when they are destroyed and their teardown cannot read it.
  std::unique_ptr<LayeredConfiguration> config;
  std::shared_ptr<Configuration> internalConfig;
  std::shared_ptr<SwitchConfiguration> runModeConfig;
  std::vector<std::string> args;
  std::vector<std::string> leftArgs;
  OptionSet options;
  bool unixStyle = true;
  int32_t configCreateMode = 0;
  bool stopOptionsProcessing = false;
  std::string launchDir;
  std::string path;
  std::string dir;
  std::string baseName;
  Event terminate;
  // These three stay 0 until set, so a duration means something only once both of its ends are
  // recorded.
  int64_t constructionNs = 0;
  int64_t runStartNs = 0;
  int64_t mainStartNs = 0;
  std::shared_ptr<Platform::NamedEvent> launchEvent;
};

}  // namespace Vorlan
