// Single-instance control inside one process: event names, the switch, the watcher and what a
// later instance does. Two SingletonSystem objects stand for two processes (each holds its own
// handle on the named event); the separate-process behaviour is in the process tests.
#include "application/subsystem/singleton_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/config/memory_configuration.h"
#include "foundation/thread/thread_name.h"
#include "platform/os/named_event.h"

namespace fs = std::filesystem;

namespace Vorlan {
namespace {

// Stays 0 until the exit function is called, so 0 means that no instance asked to end.
int g_exitCode = 0;
// Stands in for the real exit and returns, so the code after the exit call goes on running in the
// test process.
void RecordExit(int code) { g_exitCode = code; }

// Both instances of a test read the same config_, so they derive the same event name and meet at
// one event.
class SingletonSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/singleton_system_test.XXXXXX";
    root_ = ::mkdtemp(pattern);
    ::setenv("VORLAN_PLATFORM_ROOT", root_.c_str(), 1);
    config_.SetString("application.basename", "demo");
    config_.SetString("application.path", "C:\\Apps\\Demo\\Demo.exe");
    g_exitCode = 0;
    SingletonSystem::SetExitFunction(&RecordExit);
  }
  void TearDown() override {
    // Null brings back the real process exit, so that no later test inherits the recorder.
    SingletonSystem::SetExitFunction(nullptr);
    fs::remove_all(root_);
  }
  // The log file is named after application.basename. A missing file gives an empty text.
  std::string EventLog() {
    std::ifstream in(fs::path(root_) / "eventlog" / "demo.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Opens without creating, and the handle is dropped at the end of the statement, so the check
  // itself does not keep an event alive.
  static bool EventExists(const std::wstring& name) {
    return Platform::NamedEvent::Open(name, Platform::kSynchronize) != nullptr;
  }

  std::string root_;
  MemoryConfiguration config_;
};

// Without a name, the event comes from the path: lower case, each backslash turned into "_", and
// "_vorlan_single" appended. A configured name is only put in lower case and keeps its
// backslashes, so "Tools\MyApp" gives "tools\myapp".
TEST_F(SingletonSystemTest, EventNames) {
  struct Case {
    const char* singletonName;  // null: key absent
    std::wstring event;
  } cases[] = {
      {nullptr, L"Global\\c:_apps_demo_demo.exe_vorlan_single"},
      {"MyApp", L"Global\\myapp"},
      {"Tools\\MyApp", L"Global\\tools\\myapp"},
  };
  for (const auto& c : cases) {
    MemoryConfiguration config;
    config.SetString("application.path", "C:\\Apps\\Demo\\Demo.exe");
    config.SetBool("application.singleton", true);
    if (c.singletonName) config.SetString("application.singletonname", c.singletonName);
    SingletonSystem system;
    EXPECT_TRUE(system.Initialize(config));
    EXPECT_TRUE(EventExists(c.event)) << (c.singletonName ? c.singletonName : "(path)");
    system.Uninitialize();
    // The system held the only handle, and the event disappears with it.
    EXPECT_FALSE(EventExists(c.event));
  }
}

TEST_F(SingletonSystemTest, OffByDefaultWithoutEventOrWatcher) {
  SingletonSystem system;
  std::atomic<int> activations{0};
  system.SetActivateCallback([&] { ++activations; });
  // With the switch off, the first call answers false. Start and both Stop calls below must still
  // work without an event.
  EXPECT_FALSE(system.Initialize(config_));
  EXPECT_FALSE(EventExists(L"Global\\c:_apps_demo_demo.exe_vorlan_single"));
  system.Start();
  system.Stop();
  system.Stop();
  EXPECT_NE(EventLog().find("Vorlan singleton init"), std::string::npos);
  EXPECT_TRUE(system.Initialize(config_)) << "a later call is a no-op that answers true";
  EXPECT_EQ(activations, 0);
}

TEST_F(SingletonSystemTest, OnWithAnEmptyNameMakesNoEvent) {
  config_.SetBool("application.singleton", true);
  // An empty name is not the same as an absent one: an absent key falls back to the path, while an
  // empty value means no event, so the second instance cannot notice the first.
  config_.SetString("application.singletonname", "");
  SingletonSystem first, second;
  EXPECT_TRUE(first.Initialize(config_));
  EXPECT_TRUE(second.Initialize(config_));
  EXPECT_EQ(g_exitCode, 0) << "no check is made";
}

TEST_F(SingletonSystemTest, ALaterInstanceSignalsTheFirstAndEnds) {
  config_.SetBool("application.singleton", true);
  SingletonSystem first;
  std::atomic<int> activations{0};
  std::string watcherName;
  ASSERT_TRUE(first.Initialize(config_));
  first.SetActivateCallback([&] {
    // Written before the counter is raised. The main thread reads the name only after it has seen
    // the count, so it finds the finished text.
    watcherName = GetCurrentThreadName();
    ++activations;
  });
  first.Start();

  SingletonSystem later;
  testing::internal::CaptureStdout();
  // The recorder lets Initialize return where a real process would have ended, so its result is
  // not checked.
  later.Initialize(config_);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(g_exitCode, SingletonSystem::kOtherInstanceExitCode);
  EXPECT_EQ(out, "Other Instance Already Run, Now Exit\n");
  // Waits up to 600 * 50 ms = 30 s for the watcher thread, but leaves as soon as the count
  // changes.
  for (int i = 0; i < 600 && activations == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(activations, 1);
  first.Stop();
  first.Stop();
  EXPECT_EQ(watcherName, "SingletonSystem");
  first.Uninitialize();
}

TEST_F(SingletonSystemTest, ALaterInstanceUnderAnotherAccountSignalsTheFirstAndEnds) {
  // Only root can switch to another account in the child.
  if (::geteuid() != 0) GTEST_SKIP() << "needs an account to switch from";
  ::chmod(root_.c_str(), 0755);
  config_.SetBool("application.singleton", true);
  SingletonSystem first;
  ASSERT_TRUE(first.Initialize(config_));
  // Must come before the fork, because the child inherits the setting.
  SingletonSystem::SetExitFunction(nullptr);  // the child ends for real
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: after setuid the process no longer has the right to change it. Exit
    // code 77 marks a failed switch and cannot be mistaken for the expected code.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(77);
    SingletonSystem later;
    later.Initialize(config_);
    ::_exit(0);  // not reached when the later instance ends
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // An exit status keeps only 8 bits, so 0x401 arrives as 1. A child that had run on would give 0.
  EXPECT_EQ(WEXITSTATUS(status), SingletonSystem::kOtherInstanceExitCode & 0xFF);

  // The signal waits in the auto-reset event until the watcher takes it.
  std::atomic<int> activations{0};
  // The callback and the watcher are set up only after the child has ended, so a signal that was
  // not kept would be lost here.
  first.SetActivateCallback([&] { ++activations; });
  first.Start();
  for (int i = 0; i < 600 && activations == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(activations, 1);
  first.Stop();
  first.Uninitialize();
}

// A file that another account left at the event's name, held by no process and neither removable
// nor writable by this account, is no running instance: the first start runs, the next one ends.
TEST_F(SingletonSystemTest, AnotherAccountsLeftoverIsNoRunningInstance) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs an account to switch from";
  ::chmod(root_.c_str(), 0755);
  config_.SetBool("application.singleton", true);
  const std::wstring name = L"Global\\c:_apps_demo_demo.exe_vorlan_single";
  { auto folder = Platform::NamedEvent::Create(name, false, false, Platform::kSynchronize); }
  // The handle above is already closed, so no process holds the event when the file is written.
  // Creating it first makes sure that the folder exists.
  const std::string path = Platform::NamedEventPath(name);
  std::ofstream(path) << std::string(16, '\0');
  ::chmod(path.c_str(), 0644);

  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(77);
    // The recorder is still in force in the child, so both instances return from Initialize and
    // their outcome can be read from g_exitCode.
    SingletonSystem first;
    first.Initialize(config_);
    // Exit codes tell the failures apart: 2 when the leftover was taken for a running instance, 3
    // when the later instance did not end, 77 when the account switch failed.
    if (g_exitCode != 0) ::_exit(2);
    SingletonSystem later;
    testing::internal::CaptureStdout();
    later.Initialize(config_);
    testing::internal::GetCapturedStdout();
    ::_exit(g_exitCode == SingletonSystem::kOtherInstanceExitCode ? 0 : 3);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::exists(path)) << "the leftover is not touched";
}

TEST_F(SingletonSystemTest, AnOtherInstanceCallbackCanKeepTheLaterInstanceRunning) {
  config_.SetBool("application.singleton", true);
  SingletonSystem first;
  std::atomic<int> activations{0};
  first.Initialize(config_);
  first.SetActivateCallback([&] { ++activations; });
  first.Start();

  SingletonSystem later;
  int asked = 0;
  // Must be set before Initialize, which makes the check and asks the callback. Returning false
  // keeps the later instance running: Initialize answers true and no exit is recorded.
  later.SetOtherInstanceCallback([&] {
    ++asked;
    return false;
  });
  EXPECT_TRUE(later.Initialize(config_));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(g_exitCode, 0);
  for (int i = 0; i < 600 && activations == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(activations, 1) << "the first instance is signalled all the same";
  first.Stop();
}

}  // namespace
}  // namespace Vorlan
