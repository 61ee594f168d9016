// A host program for the process-level tests of plug-ins, modules and single-instance control.
// It runs the whole life cycle; its Main reports what a test needs to see from inside the process:
//   - "Echo reply: ..." when a plug-in offering Test::Echo is found by name and cast across the
//     library border (`test.echo` names the subsystem);
//   - "Search folder: ..." the library search folder the loaders left behind;
//   - with `test.wait_activation` true, it waits (at most a minute) until a later instance has
//     activated it, printing "Activated" from the activate callback;
//   - with `test.at_exit` true, "Host at-exit" from an at-exit function of its own;
//   - after the run, "Mapped: <file>" for every test library still mapped into the process.
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "application/application/application.h"
#include "application/application/at_exit.h"
#include "application/component/application_singleton.h"
#include "application/tests/module/plugins/echo_component.h"
#include "foundation/config/layered_configuration.h"
#include "foundation/string/string_convert.h"
#include "platform/os/library.h"

namespace {

std::mutex g_mutex;
std::condition_variable g_activated;
int g_activations = 0;

class PluginHost : public Vorlan::Application {
 protected:
  void OnBeforeSystemStart() override {
    auto singleton = std::dynamic_pointer_cast<Vorlan::Component::ApplicationSingleton>(
        GetSubsystem("ApplicationSingletonSystem"));
    if (!singleton) return;
    singleton->SetOtherInstanceCallback([] { return true; });
    singleton->SetActivateCallback([] {
      std::cout << "Activated" << std::endl;
      std::lock_guard<std::mutex> lock(g_mutex);
      ++g_activations;
      g_activated.notify_all();
    });
  }

  int Main(const std::vector<std::string>&) override {
    auto& config = *GetConfig();
    std::cout << "Search folder: " << Vorlan::WideToUtf8(Platform::GetDllDirectory()) << std::endl;
    const std::string echoName = config.GetString("test.echo", "");
    if (!echoName.empty()) {
      auto* echo = dynamic_cast<Vorlan::Test::Echo*>(GetSubsystem(echoName).get());
      std::cout << "Echo reply: " << (echo ? echo->Reply("ping") : "none") << std::endl;
    }
    if (config.GetBool("test.at_exit", false))
      ___RegisterAtExitImpl___([] { std::cout << "Host at-exit" << std::endl; });
    if (config.GetBool("test.wait_activation", false)) {
      std::cout << "Waiting" << std::endl;
      std::unique_lock<std::mutex> lock(g_mutex);
      g_activated.wait_for(lock, std::chrono::minutes(1), [] { return g_activations > 0; });
      // A second signal within a short while would show as a second "Activated".
      g_activated.wait_for(lock, std::chrono::milliseconds(300));
    }
    return 0;
  }
};

// The test libraries are the files ending in "system.dll" or "module.dll" in any letter case.
void ReportMappedLibraries() {
  std::ifstream maps("/proc/self/maps");
  std::string last;
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    std::string file = line.substr(slash + 1), lower = file;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool library = lower.find("system.dll") != std::string::npos ||
                         lower.find("module.dll") != std::string::npos;
    if (library && file != last) std::cout << "Mapped: " << file << std::endl;
    if (library) last = file;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  {
    PluginHost host;
    code = host.Run(argc, argv);
  }
  ReportMappedLibraries();
  return code;
}
