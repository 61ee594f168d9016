// A test plug-in that shows the program's configuration from inside the process: in Initialize
// (after the program's own layers are in) it logs one line per key named in `probe.keys`,
// "probe <key>=<text>" or "probe <key> absent", and per key in `probe.bools`,
// "probe <key> is true|false" or "probe <key> unreadable".
#include <string>
#include <vector>

#include "application/component/logger.h"
#include "application_base/log/log_line.h"
#include "component/dynamic_subsystem/component_getters.h"
#include "component/dynamic_subsystem/plugin_exports.h"
#include "foundation/config/configuration.h"

namespace {

class ConfigProbe : public Vorlan::DynamicSubsystem {
 public:
  explicit ConfigProbe(Vorlan::Application* application) : DynamicSubsystem(application) {}

  const char* GetName() const override { return "ConfigProbeSystem"; }
  bool Initialize(Vorlan::Configuration& config) override {
    if (auto* logger = Vorlan::GetLogger()) Vorlan::SetLogSink(logger->GetLogCallback());
    std::vector<std::string> keys;
    if (config.Has("probe.keys")) keys = config.GetStringArray("probe.keys");
    for (const auto& key : keys) {
      if (config.Has(key)) {
        VORLAN_LOG(1, "ConfigProbe::Initialize") << "probe " << key << "=" << config.GetString(key);
      } else {
        VORLAN_LOG(1, "ConfigProbe::Initialize") << "probe " << key << " absent";
      }
    }
    std::vector<std::string> bools;
    if (config.Has("probe.bools")) bools = config.GetStringArray("probe.bools");
    for (const auto& key : bools) {
      try {
        VORLAN_LOG(1, "ConfigProbe::Initialize")
            << "probe " << key << " is " << (config.GetBool(key) ? "true" : "false");
      } catch (const std::exception&) {
        VORLAN_LOG(1, "ConfigProbe::Initialize") << "probe " << key << " unreadable";
      }
    }
    return true;
  }
  void Uninitialize() override {}
};

}  // namespace

VORLAN_DYNAMIC_SUBSYSTEM(ConfigProbe)
