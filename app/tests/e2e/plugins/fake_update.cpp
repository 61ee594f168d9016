// A test plug-in in the update plug-in's place ("UpdateSystem", offering Component::Update).
// Active (Initialize true) only with `fakeupdate.active`. In Start, after the program has set
// its callbacks, it reports one finished download of tag `fakeupdate.tag` (file "pkg.bin", from
// "1.0.0.1" to "1.0.0.2") to the download-complete callback, then logs what the callback
// returned and what the program's configuration then says. Setup only logs its arguments.
#include <string>

#include "application/component/logger.h"
#include "application/component/update.h"
#include "application_base/log/log_line.h"
#include "component/dynamic_subsystem/component_getters.h"
#include "component/dynamic_subsystem/plugin_exports.h"
#include "foundation/config/configuration.h"

namespace {

class FakeUpdate : public Vorlan::DynamicSubsystem, public Vorlan::Component::Update {
 public:
  explicit FakeUpdate(Vorlan::Application* application) : DynamicSubsystem(application) {}

  const char* GetName() const override { return "UpdateSystem"; }
  bool Initialize(Vorlan::Configuration& config) override {
    if (auto* logger = Vorlan::GetLogger()) Vorlan::SetLogSink(logger->GetLogCallback());
    config_ = &config;
    return config.GetBool("fakeupdate.active", false);
  }
  void Uninitialize() override {}
  void Start() override {
    if (!downloaded_) {
      VORLAN_LOG(1, "FakeUpdate::Start") << "fake update: no download callback";
      return;
    }
    const bool taken =
        downloaded_(config_->GetString("fakeupdate.tag", ""), "pkg.bin", "1.0.0.1", "1.0.0.2");
    VORLAN_LOG(1, "FakeUpdate::Start")
        << "fake update: callback returned " << (taken ? "true" : "false") << ", haveupdate "
        << config_->GetString("app.haveupdate", "(unset)") << ", updatename ["
        << config_->GetString("app.updatename", "(unset)") << "]";
  }

  void SetDownloadCompleteCallback(const DownloadCompleteCallback& callback) override {
    downloaded_ = callback;
  }
  void SetSetupCompleteCallback(const SetupCompleteCallback&) override {}
  void DelayStart(const std::string&) override {}
  bool Setup(const std::string& tag, const bool& flag, const std::string& extra) override {
    VORLAN_LOG(1, "FakeUpdate::Setup") << "fake update: setup [" << tag << "] flag "
                                       << (flag ? "true" : "false") << " extra [" << extra << "]";
    return false;
  }

 private:
  Vorlan::Configuration* config_ = nullptr;
  DownloadCompleteCallback downloaded_;
};

}  // namespace

VORLAN_DYNAMIC_SUBSYSTEM(FakeUpdate)
