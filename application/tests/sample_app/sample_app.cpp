// A program built on the runtime the way a product's application class uses it: it registers
// run-mode configurations after the configuration is loaded, and its Main does what the test asks
// through the environment:
//   SAMPLE_THROW_IN    hook or step that throws: AfterLoadConfig, AfterInternalSystemInit (Init),
//                      BeforeSystemStart (Start), Main, BeforeModuleStop (Stop)
//   SAMPLE_THROW_KIND  "std" (a std::runtime_error, the default) or "int"
//   SAMPLE_MAIN        comma-separated actions of Main: bus, tasks, keys, wait
//   SAMPLE_KEYS        comma-separated keys that "keys" logs as key=value
//   SAMPLE_EXIT_CODE   what Main returns (default 0)
//   SAMPLE_BUSY        1: keep pool and timer workers busy before a step fails
//   SAMPLE_LATE_ASYNC  1: publish asynchronously after the thread pool has stopped
//   SAMPLE_ATEXIT      1: register an at-exit function that prints "at-exit callback ran"
// Observations go to the framework log (level 1, function "SampleApp::...").
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "application/application/application.h"
#include "application/application/at_exit.h"
#include "application/component/accessors.h"
#include "application/component/message_bus.h"
#include "application/component/thread_pool.h"
#include "application/component/timer.h"
#include "application_base/log/log_line.h"
#include "foundation/config/layered_configuration.h"
#include "foundation/config/memory_configuration.h"
#include "foundation/config/switch_configuration.h"
#include "foundation/exception/framework_exception.h"
#include "platform/os/console_control.h"

namespace {

using namespace std::chrono_literals;

std::string Env(const char* name, const char* fallback = "") {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  for (std::string part; std::getline(stream, part, ',');) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

bool Has(const std::vector<std::string>& list, const std::string& item) {
  for (const auto& entry : list) {
    if (entry == item) return true;
  }
  return false;
}

template <typename Predicate>
bool WaitUntil(Predicate predicate) {
  for (int i = 0; i < 2000 && !predicate(); ++i) std::this_thread::sleep_for(5ms);
  return predicate();
}

// A process-wide object of the kind programs keep in function-local statics.
struct ProcessWide {
  std::atomic<bool> alive{true};
  ~ProcessWide() { alive = false; }
};
ProcessWide& Shared() {
  static ProcessWide shared;
  return shared;
}

#define SAMPLE_LOG(function) VORLAN_LOG(1, "SampleApp::" function)

class SampleApp : public Vorlan::Application {
 public:
  SampleApp() : throwIn_(Env("SAMPLE_THROW_IN")), mainThread_(std::this_thread::get_id()) {
    if (Env("SAMPLE_ATEXIT") == "1") {
      ___RegisterAtExitImpl___([] {
        std::cout << "at-exit callback ran" << std::endl;
        // Gives workers that outlive the statics time to show it.
        std::this_thread::sleep_for(100ms);
      });
    }
  }

  void OnAfterLoadConfig() override {
    // One configuration per run mode, as the product registers them.
    for (const char* mode : {"dev", "test", ""}) {
      auto config = std::make_shared<Vorlan::MemoryConfiguration>();
      config->SetString("sample.mode", std::string(*mode ? mode : "release") + "-config");
      GetRunModeConfig()->Add(config, mode);
    }
    Hook("AfterLoadConfig");
  }
  void OnAfterSystemLoad() override { Hook("AfterSystemLoad"); }
  void OnAfterInternalSystemInit() override {
    if (throwIn_ == "AfterInternalSystemInit" && Env("SAMPLE_BUSY") == "1") KeepWorkersBusy();
    Hook("AfterInternalSystemInit");
  }
  void OnAfterModuleLoad() override { Hook("AfterModuleLoad"); }
  void OnAfterSystemInit() override { Hook("AfterSystemInit"); }
  void OnAfterInit() override { Hook("AfterInit"); }
  void OnBeforeSystemStart() override { Hook("BeforeSystemStart"); }
  void OnAfterSystemStart() override { Hook("AfterSystemStart"); }
  void OnAfterModuleStart() override { Hook("AfterModuleStart"); }
  void OnBeforeModuleStop() override { Hook("BeforeModuleStop"); }
  void OnAfterModuleStop() override { Hook("AfterModuleStop"); }
  void OnAfterSystemStop() override {
    Hook("AfterSystemStop");
    if (Env("SAMPLE_LATE_ASYNC") == "1") PublishAfterPoolStop();
  }

  int Main(const std::vector<std::string>& args) override {
    for (size_t i = 0; i < args.size(); ++i) {
      SAMPLE_LOG("Main") << "main arg " << i << "=" << args[i];
    }
    if (throwIn_ == "Main") Throw();
    const auto actions = Split(Env("SAMPLE_MAIN"));
    if (Has(actions, "keys")) LogKeys();
    if (Has(actions, "bus")) UseBus();
    if (Has(actions, "tasks")) UseTasks();
    if (Has(actions, "wait")) {
      // Also ours, in case the signal comes before the base installs its handler.
      Platform::SetConsoleCtrlHandler(&EarlyTerminate, true);
      std::cout << "waiting for terminate" << std::endl;
      Application::Main(args);
      SAMPLE_LOG("Main") << "terminated";
    }
    return std::atoi(Env("SAMPLE_EXIT_CODE", "0").c_str());
  }

 private:
  static int EarlyTerminate(uint32_t) {
    if (auto* application = ___GetGlobalApplication___()) application->Terminate();
    return 1;
  }

  void Hook(const std::string& name) {
    SAMPLE_LOG("Hook") << "hook " << name;
    if (throwIn_ == name) Throw();
  }

  void Throw() {
    if (Env("SAMPLE_THROW_KIND") == "int") throw 7;
    throw std::runtime_error("sample failure in " + throwIn_);
  }

  void LogKeys() {
    for (const auto& key : Split(Env("SAMPLE_KEYS"))) {
      SAMPLE_LOG("LogKeys") << key << "=" << GetConfig()->GetString(key, "<absent>");
    }
  }

  bool OnMainThread() const { return std::this_thread::get_id() == mainThread_; }

  void UseBus() {
    Vorlan::Component::MessageBus* bus = Vorlan::GetMessageBus();
    // Integer pair and text key meet; handlers run in subscription order on this thread.
    bus->Subscribe(1, 10, [this](Vorlan::any a1, Vorlan::any) {
      SAMPLE_LOG("UseBus") << "sync first " << Vorlan::any_cast<int>(a1)
                           << " on publishing thread " << (OnMainThread() ? "yes" : "no");
    });
    bus->Subscribe("1+10", [](Vorlan::any, Vorlan::any a2) {
      // The answer travels back in the shared result object.
      *Vorlan::any_cast<std::shared_ptr<int>>(a2) = 7;
      SAMPLE_LOG("UseBus") << "sync second";
    });
    auto result = std::make_shared<int>(0);
    bus->Publish(1, 10, 42, result);
    SAMPLE_LOG("UseBus") << "sync result " << *result;

    std::atomic<int> delivered{0};
    bus->Subscribe(2, 0, [](Vorlan::any a1, Vorlan::any) {
      if (Vorlan::any_cast<int>(a1) == 1) throw std::runtime_error("dropped by the bus");
    });
    bus->Subscribe(2, 0, [this, &delivered](Vorlan::any a1, Vorlan::any) {
      SAMPLE_LOG("UseBus") << "async " << Vorlan::any_cast<int>(a1) << " on publishing thread "
                           << (OnMainThread() ? "yes" : "no");
      ++delivered;
    });
    bus->PublishAsync(2, 0, 1, Vorlan::any());  // the first handler throws: the second is skipped
    bus->PublishAsync(2, 0, 2, Vorlan::any());
    const bool arrived = WaitUntil([&] { return delivered.load() == 1; });
    std::this_thread::sleep_for(50ms);
    SAMPLE_LOG("UseBus") << "async delivered " << delivered.load() << (arrived ? "" : " (late)");
    bus->Unsubscribe(2, 0);
  }

  void UseTasks() {
    std::atomic<int> runs{0};
    std::atomic<bool> poolRan{false};
    Vorlan::GetThreadPool()->Execute([] { throw std::runtime_error("pool boom"); });
    Vorlan::GetThreadPool()->Execute([&poolRan] { poolRan = true; });
    Vorlan::Component::Timer* timer = Vorlan::GetTimer();
    timer->AddTask("sample-throw", [] { throw std::runtime_error("timer boom"); }, 10ms, true,
                   false);
    timer->AddTask("sample-count", [&runs] { ++runs; }, 10ms, false, false);
    const bool done = WaitUntil([&] { return runs.load() >= 3 && poolRan.load(); });
    timer->RemoveTask("sample-count");
    SAMPLE_LOG("UseTasks") << "timer task ran " << (runs.load() >= 3 ? "3 times" : "too few")
                           << ", pool went on " << (done ? "yes" : "no");
  }

  // Work that is still running when the process ends after a failed step.
  void KeepWorkersBusy() {
    Shared();
    Vorlan::GetThreadPool()->Execute([] {
      for (int n = 0; n < 20000; ++n) {
        if (!Shared().alive) std::fprintf(stderr, "static used after destruction\n");
        std::this_thread::sleep_for(1ms);
      }
    });
    Vorlan::GetTimer()->AddDelayedTask(
        "sample-busy", [] { SAMPLE_LOG("Busy") << "busy timer"; }, 1ms, 0ms, false);
    for (int i = 0; i < 2; ++i) {
      Vorlan::GetThreadPool()->Execute([] {
        for (int n = 0; n < 20000; ++n) {
          SAMPLE_LOG("Busy") << "busy pool " << n;
          std::this_thread::sleep_for(1ms);
        }
      });
    }
    std::this_thread::sleep_for(50ms);
  }

  void PublishAfterPoolStop() {
    Vorlan::Component::MessageBus* bus = Vorlan::GetMessageBus();
    bus->Subscribe("late", [](Vorlan::any, Vorlan::any) {
      SAMPLE_LOG("PublishAfterPoolStop") << "late publication delivered";
    });
    bus->PublishAsync("late", Vorlan::any(), Vorlan::any());
    bus->Unsubscribe("late");
  }

  std::string throwIn_;
  std::thread::id mainThread_;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    SampleApp app;
    return app.Run(argc, argv);
  } catch (const std::exception& e) {
    // Run passes option errors and, with the step policy off, step failures on.
    std::cerr << "run failed: " << e.what() << std::endl;
    return 3;
  } catch (...) {
    std::cerr << "run failed" << std::endl;
    return 3;
  }
}
