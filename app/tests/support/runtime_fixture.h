#pragma once
// In-process tests of services and controllers on the real runtime. One application per test
// process, set up once (Init and Start) in a throw-away data folder and platform store, torn down
// after the last test; every test starts and ends with an empty bus, so what one test's services
// subscribed never reaches the next. Include this header in exactly the tests that need it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "application/application/application.h"
#include "application/component/accessors.h"
#include "application/component/message_bus.h"
#include "foundation/config/layered_configuration.h"

namespace corvane_test {

class RuntimeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    ASSERT_NE(made, nullptr);
    folder_ = made;
    for (const char* name : {"HOME", "APPDATA", "PROGRAMDATA", "XDG_CONFIG_HOME"})
      setenv(name, (folder_ + "/data").c_str(), 1);
    setenv("VORLAN_PLATFORM_ROOT", (folder_ + "/platform").c_str(), 1);
    std::filesystem::create_directories(folder_ + "/data");
    application_ = std::make_unique<Vorlan::Application>();
    application_->Init();
    application_->Start();
    ASSERT_NE(Vorlan::GetMessageBus(), nullptr);
  }

  void TearDown() override {
    if (auto* bus = Vorlan::GetMessageBus()) bus->UnsubscribeAll();
    application_->Stop();
    application_->Uninit();
    application_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  const std::string& Folder() const { return folder_; }

 private:
  std::string folder_;
  std::unique_ptr<Vorlan::Application> application_;
};

inline RuntimeEnvironment* const kRuntime = static_cast<RuntimeEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment));

// Base of tests on the runtime: the bus is empty before and after each test.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { Vorlan::GetMessageBus()->UnsubscribeAll(); }
  void TearDown() override { Vorlan::GetMessageBus()->UnsubscribeAll(); }

  static Vorlan::LayeredConfiguration& Config() {
    return *___GetGlobalApplication___()->GetConfig();
  }

  // Polls `done` every 5 ms until it holds or `limit` passes; returns its last value.
  static bool WaitFor(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return done();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

}  // namespace corvane_test
