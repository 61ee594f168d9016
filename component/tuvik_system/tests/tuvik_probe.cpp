// A test plug-in (customSystem) that uses "TuvikSystem" as another component would: in Start it
// asks GetInstance for every name in `probe.tuvik` and logs "tuvik probe <name>: found" (and then
// records the event "probe-<name>" on that report and sends it) or "tuvik probe <name>: <error>";
// with `probe.common` set, it first adds the common property probe_common=<value> to every
// report.
#include <exception>
#include <string>
#include <vector>

#include "Tuvik/tuvik_report.h"
#include "application/application/application.h"
#include "application/component/logger.h"
#include "application_base/log/log_line.h"
#include "component/dynamic_subsystem/component_getters.h"
#include "component/dynamic_subsystem/plugin_exports.h"
#include "component/tuvik_system/tuvik.h"
#include "foundation/config/configuration.h"

namespace {

class TuvikProbe : public Vorlan::DynamicSubsystem {
 public:
  explicit TuvikProbe(Vorlan::Application* application) : DynamicSubsystem(application) {}

  const char* GetName() const override { return "TuvikProbeSystem"; }
  bool Initialize(Vorlan::Configuration& config) override {
    if (auto* logger = Vorlan::GetLogger()) Vorlan::SetLogSink(logger->GetLogCallback());
    if (config.Has("probe.tuvik")) names_ = config.GetStringArray("probe.tuvik");
    common_ = config.GetString("probe.common", "");
    return true;
  }
  void Start() override {
    auto* tuvik = dynamic_cast<Vorlan::Component::Tuvik*>(
        GetApplication()->GetSubsystem("TuvikSystem").get());
    if (!tuvik) {
      VORLAN_LOG(1, "TuvikProbe::Start") << "tuvik probe: no component";
      return;
    }
    if (!common_.empty()) tuvik->AddCommonProperties("probe_common", common_);
    for (const auto& name : names_) {
      try {
        TuvikReport* report = tuvik->GetInstance(name);
        VORLAN_LOG(1, "TuvikProbe::Start") << "tuvik probe " << name << ": found";
        report->AddEvent("probe-" + name);
        report->PostDataForce();
      } catch (const std::exception& e) {
        VORLAN_LOG(1, "TuvikProbe::Start") << "tuvik probe " << name << ": " << e.what();
      }
    }
  }
  void Uninitialize() override {}

 private:
  std::vector<std::string> names_;
  std::string common_;
};

}  // namespace

VORLAN_DYNAMIC_SUBSYSTEM(TuvikProbe)
