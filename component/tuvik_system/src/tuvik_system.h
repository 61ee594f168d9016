#pragma once
// Usage events through the event-report library: one report per configured instance under
// "tuvik" (each sends "Startup" at Initialize), and one per loaded module under the default
// instance's settings. The maps are written on the host's main thread only (Initialize,
// AfterModuleInit, Uninitialize, BeforeUnload); the component operations only read them.
#include <map>
#include <memory>
#include <string>

#include "Tuvik/tuvik_report.h"
#include "application_base/subsystem/dynamic_subsystem.h"
#include "component/tuvik_system/tuvik.h"

namespace Vorlan {

class TuvikSystem : public DynamicSubsystem, public Component::Tuvik {
 public:
  explicit TuvikSystem(Application* application);
  ~TuvikSystem() override;

  const char* GetName() const override { return "TuvikSystem"; }
  bool Initialize(Configuration& config) override;
  void Uninitialize() override;
  void Stop() override;
  void AfterModuleInit() override;
  void BeforeUnload() override;

  TuvikReport* GetInstance(const std::string& name) override;
  void AddCommonProperties(const std::string& key, const std::string& value) override;
  void AddModuleCommonProperties(const std::string& key, const std::string& value) override;

 private:
  using Reports = std::map<std::string, std::shared_ptr<TuvikReport>>;

  Reports instances_;
  Reports modules_;
  std::string defaultInstance_;
};

// The terminal id as log lines show it: only its last four characters.
std::string MaskForLog(const std::string& text);

}  // namespace Vorlan
