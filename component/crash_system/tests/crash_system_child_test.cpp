// CrashSystem armed in a child process that then crashes through its TestCrash: what the
// component's operations put into the report.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "crash_system.h"
#include "foundation/config/memory_configuration.h"

namespace Vorlan {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh directory and a configuration that arms CrashSystem, then lets a forked
// child crash so that the test process survives to read the report.
class CrashSystemChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it must be a modifiable array.
    char pattern[] = "/tmp/crash_system_child_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    config_.SetString("peldo.appid", "app");
    config_.SetString("crash.path", (root_ / "dumps").string());
    config_.SetString("application.name", "N");
    config_.SetString("application.version", "1.2.3.4");
    config_.SetString("system.mac", "AA:BB:CC:DD:EE:FF");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs `body` on an initialised CrashSystem in a child, which must die by SIGFPE; returns the
  // report.
  template <typename Body>
  std::string CrashWith(Body body) {
    // The child works on its own copy of the fixture, and the library is armed only there, never
    // in the parent.
    const pid_t pid = ::fork();
    if (pid == 0) {
      CrashSystem system(nullptr);
      // Exit codes 90 and 91 tell a refused Initialize from a crash that did not happen; _exit
      // skips the destructors and gtest's shutdown in the child.
      if (!system.Initialize(config_)) ::_exit(90);
      body(system);
      system.TestCrash();
      ::_exit(91);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGFPE) << status;
    // Returns the first entry found, so the directory must hold one report only.
    for (const auto& entry : fs::directory_iterator(root_ / "dumps")) {
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
    }
    return std::string();
  }

  fs::path root_;
  MemoryConfiguration config_;
};

TEST_F(CrashSystemChildTest, ExtraInformationIsTheWholeObjectWithJsonAndTextMembers) {
  const std::string report = CrashWith([](CrashSystem& system) {
    system.SetExtraInfo("user", R"({"id": 1})");
    system.SetExtraInfo("note", "not json");
    // The repeated key must replace the first value, and the comment inside the JSON must be
    // accepted.
    system.SetExtraInfo("user", R"({"id": 2 /* again */})");
  });
  const size_t at = report.find("extra_info:\n");
  ASSERT_NE(at, std::string::npos) << report;
  Json::Value extra;
  // The label with its line break is 12 characters long. Searching for the last "\nend" keeps the
  // same text inside the object from cutting it short.
  std::istringstream in(report.substr(at + 12, report.rfind("\nend") - at - 12));
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &extra, nullptr)) << report;
  EXPECT_EQ(extra["note"], "not json");
  EXPECT_EQ(extra["user"]["id"], 2);
  EXPECT_EQ(extra.size(), 2u);
}

TEST_F(CrashSystemChildTest, MessageIdsAndTheFallbackText) {
  // The empty message is published like the others, but the handler then falls back to its default
  // text.
  struct Case {
    const char* message;  // null: the one Initialize made
    const char* expected;
  } cases[] = {{nullptr, "message: N crashed\n"},
               {"", "message: app crashed\n"},
               {"Démo 直播 crashed", "message: Démo 直播 crashed\n"}};
  for (const auto& c : cases) {
    // A report left from the previous case could be read in place of the new one.
    fs::remove_all(root_ / "dumps");
    const std::string report = CrashWith([&](CrashSystem& system) {
      if (c.message) system.SetCrashMessage(c.message);
    });
    EXPECT_NE(report.find(c.expected), std::string::npos) << report;
    // md5("AA:BB:CC:DD:EE:FF" "app")
    EXPECT_NE(report.find("device_id: 20cce38b5cdec2fcac9e336214648bf0\n"), std::string::npos);
    EXPECT_NE(report.find("app_version: 1.2.3.4\n"), std::string::npos) << report;
  }
}

}  // namespace
}  // namespace Vorlan
