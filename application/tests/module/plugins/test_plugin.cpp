// A configurable test plug-in. Compile definitions choose its behaviour:
//   TEST_PLUGIN_NAME   the subsystem name (also the prefix of its standard-output markers)
//   TEST_PLUGIN_DEPS   a comma-separated list of plug-ins it wants before itself ("" for none)
//   TEST_PLUGIN_REFUSE Accept returns false
//   `test.at_exit` true: registers an at-exit function through the program's export
//   `test.throw_before_unload` true: BeforeUnload throws
// It logs through the sink it gets from "LoggerSystem", offers Test::Echo, and reports its
// life-cycle calls and its destruction on standard output, so a host process shows them.
#include <functional>
#include <iostream>
#include <stdexcept>

#include "application/tests/module/plugins/echo_component.h"
#include "application/tests/module/plugins/split_names.h"
#include "application_base/log/log_line.h"
#include "component/dynamic_subsystem/component_getters.h"
#include "component/dynamic_subsystem/plugin_exports.h"
#include "application/component/logger.h"
#include "foundation/config/configuration.h"
#include "platform/os/library.h"

namespace {

void Mark(const char* what) { std::cout << TEST_PLUGIN_NAME << " " << what << std::endl; }

class TestPlugin : public Vorlan::DynamicSubsystem, public Vorlan::Test::Echo {
 public:
  explicit TestPlugin(Vorlan::Application* application) : DynamicSubsystem(application) {}
  ~TestPlugin() override { Mark("destroyed"); }

  const char* GetName() const override { return TEST_PLUGIN_NAME; }
  bool Initialize(Vorlan::Configuration& config) override {
    if (config.GetBool("test.at_exit", false)) RegisterAtExit();
    throwBeforeUnload_ = config.GetBool("test.throw_before_unload", false);
    if (auto* logger = Vorlan::GetLogger()) Vorlan::SetLogSink(logger->GetLogCallback());
    VORLAN_LOG(1, "TestPlugin::Initialize") << TEST_PLUGIN_NAME << " logs through its own sink";
    std::cout << TEST_PLUGIN_NAME << " finds timer " << (Vorlan::GetTimer() ? "yes" : "no")
              << ", pool " << (Vorlan::GetThreadPool() ? "yes" : "no") << std::endl;
    Mark("initialized");
    return true;
  }
  void Uninitialize() override { Mark("uninitialized"); }
  void Start() override { Mark("started"); }
  void Stop() override { Mark("stopped"); }
  bool Accept() override {
#ifdef TEST_PLUGIN_REFUSE
    return false;
#else
    return true;
#endif
  }
  void BeforeUnload() override {
    Mark("before-unload");
    if (throwBeforeUnload_) throw std::runtime_error("before-unload failed");
  }
  std::vector<std::string> GetDependencies() override { return SplitNames(TEST_PLUGIN_DEPS); }

  // Through the program's export, as a library loaded into the process reaches it.
  static void RegisterAtExit() {
    using Register = void (*)(const std::function<void()>&);
    auto reg = reinterpret_cast<Register>(
        Platform::GetProcAddress(Platform::GetProgramModule(), "___RegisterAtExitImpl___"));
    if (reg) reg([] { Mark("at-exit"); });
  }

  std::string Reply(const std::string& text) override {
    return std::string(TEST_PLUGIN_NAME) + " got " + text;
  }

 private:
  bool throwBeforeUnload_ = false;
};

}  // namespace

VORLAN_DYNAMIC_SUBSYSTEM(TestPlugin)
