// Corvane's Main in this process: the Qt application it runs the services under, its end on
// Terminate from another thread, and a service that fails while it is made or set up. Each test
// runs in a process of its own (one application per process), in a throw-away data folder.
#include "corvane.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCoreApplication>

#include <atomic>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "bus/topics.h"
#include "tests/support/recording_services.h"

namespace {

using corvane_test::Journal;
using corvane_test::Key;

class CorvaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-main-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    for (const char* name : {"HOME", "APPDATA", "PROGRAMDATA", "XDG_CONFIG_HOME"})
      setenv(name, folder_.c_str(), 1);
    setenv("VORLAN_PLATFORM_ROOT", (folder_ + "/platform").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt takes the locale from here; numbers must stay in the C form all the same.
    setenv("LC_ALL", "C.UTF-8", 1);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  std::string Log() const {
    std::ifstream in(folder_ + "/tavro/corvane_main_test/log/corvane_main_test.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string folder_;
};

// Notes what a service sees of Qt while the services are set up.
class QtWitness : public ServiceBase {
 public:
  void Init() override {
    applicationName = QCoreApplication::applicationName().toStdString();
    numericLocale = std::setlocale(LC_NUMERIC, nullptr);
    initialised = true;
  }
  std::string applicationName;
  std::string numericLocale;
  std::atomic<bool> initialised{false};  // set up last: every service before it has subscribed
};

TEST_F(CorvaneTest, MainRunsTheServicesUnderQtUntilTerminated) {
  auto journal = std::make_shared<Journal>();
  auto witness = std::make_shared<QtWitness>();
  Corvane corvane([&] {
    ServiceList services = corvane_test::RecordingServices(journal);
    services.push_back(witness);
    return services;
  });
  std::atomic<bool> done{false};
  std::thread frontEnd([&] {
    // Once every service has subscribed, one command reaches them all; then the program is
    // asked to end, as a signal would.
    while (!witness->initialised) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Bus::Publish(CMD_CAMERA_ENABLE, true, nullptr);
    ___GetGlobalApplication___()->Terminate();
    done = true;
  });
  const int code = corvane.Run(std::vector<std::string>{"/opt/corvane/corvane_main_test"});
  frontEnd.join();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(done);
  const auto reached = journal->Reached(Key(CMD_CAMERA_ENABLE));
  ASSERT_GE(reached.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(reached.begin(), reached.begin() + 4),
            (std::vector<std::string>{"CameraPreviewService", "EncodeVideo",
                                      "CaptureCameraService", "FakeCameraService"}));
  EXPECT_EQ(witness->applicationName, "corvane_main_test");
  EXPECT_EQ(witness->numericLocale, "C");
  EXPECT_NE(Log().find("Application Main Complete code:0"), std::string::npos);
}

class Failing : public ServiceBase {
 public:
  explicit Failing(bool inInit) {
    if (!inInit) throw std::runtime_error("service could not be made");
  }
  void Init() override { throw std::runtime_error("service could not be set up"); }
};

// false: the constructor throws; true: Init throws.
class FailingServiceTest : public CorvaneTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FailingServiceTest, EndsMainUnderTheStepPolicy) {
  const bool inInit = GetParam();
  auto journal = std::make_shared<Journal>();
  Corvane corvane([&] {
    ServiceList services = corvane_test::RecordingServices(journal);
    services.insert(services.begin() + 3, std::make_shared<Failing>(inInit));
    return services;
  });
  EXPECT_EQ(corvane.Run(std::vector<std::string>{"corvane_main_test"}), 70);
  const std::string log = Log();
  EXPECT_NE(log.find(std::string("Application Main Exception :service could not be ") +
                     (inInit ? "set up" : "made")),
            std::string::npos)
      << log;
  // The orderly tail still ran.
  EXPECT_NE(log.find("Exit Application corvane_main_test"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(InItsConstructorOrInInit, FailingServiceTest, ::testing::Bool());

}  // namespace
