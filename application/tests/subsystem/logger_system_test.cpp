// The logger subsystem over the real logging library, which opens one log per process: the whole
// story is one case.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "application/subsystem/logger_system.h"
#include "foundation/config/memory_configuration.h"
#include "platform/logging/mlog.h"

namespace Vorlan {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Text after the last tab of each line in the named event log. A line without a tab is kept whole,
// because npos + 1 wraps to 0, and a file that cannot be opened gives an empty list.
std::vector<std::string> EventTexts(const fs::path& root, const std::string& source) {
  std::ifstream in(root / "platform" / "eventlog" / (source + ".log"));
  std::vector<std::string> texts;
  for (std::string line; std::getline(in, line);) texts.push_back(line.substr(line.rfind('\t') + 1));
  return texts;
}

// Counts only lines whose text equals the message exactly, so other events in the same file do not
// disturb the number.
long InitEntries(const fs::path& root, const std::string& source) {
  const auto texts = EventTexts(root, source);
  return std::count(texts.begin(), texts.end(), "Vorlan log init");
}

// Reads the whole file in one go; a file that cannot be opened yields an empty string, which then
// fails the substring checks.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Two LoggerSystem objects share the one log of the process. The event log shows how often an
// initialization really ran, and the log file shows whether the log is still open after the second
// object lets go.
TEST(LoggerSystemTest, OpensTheLogOnceAndReleasesOnlyALogItOpened) {
  std::string pattern = (fs::temp_directory_path() / "logger_system.XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the writable buffer of pattern and not
  // a temporary string.
  const fs::path root = ::mkdtemp(pattern.data());
  ::setenv("VORLAN_PLATFORM_ROOT", (root / "platform").c_str(), 1);
  // The directory does not exist yet; the is_directory check below depends on Initialize creating
  // it.
  const fs::path logDir = root / "data" / "log";
  const std::string name = "loggertest";
  MemoryConfiguration config;
  config.SetString("log.path", logDir.string());
  config.SetString("application.basename", name);

  LoggerSystem first;
  EXPECT_EQ(first.GetLogCallback(), &MlogHappened);  // also before Initialize
  EXPECT_TRUE(first.Initialize(config));
  EXPECT_TRUE(fs::is_directory(logDir));
  EXPECT_TRUE(first.Initialize(config));  // the manager's repeated call does nothing
  EXPECT_EQ(InitEntries(root, name), 1);

  // A second logger cannot open another log; releasing it must leave the open one alone.
  LoggerSystem second;
  // Unlike the repeated call on first, this one does run: it returns true and adds an init entry,
  // taking the count from 1 to 2.
  EXPECT_TRUE(second.Initialize(config));
  EXPECT_EQ(InitEntries(root, name), 2);
  second.Uninitialize();
  MlogHappened(__FILE__, __LINE__, "LoggerSystemTest", 1, "still logging");
  const std::string log = ReadFile(logDir / (name + ".log"));
  EXPECT_THAT(log, HasSubstr("log Initialize:" + logDir.string()));
  EXPECT_THAT(log, HasSubstr("still logging"));

  // Release the log before its directory is deleted below.
  first.Uninitialize();
  ::unsetenv("VORLAN_PLATFORM_ROOT");
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

// Walks one table of run modes through a single log file that keeps growing, so each case writes
// numbered lines and looks for just those. Level 0 lines must follow the run mode, while level 1
// lines must appear in every case.
TEST(LoggerSystemTest, TraceLinesAreWrittenInTheDevAndTestRunModesOnly) {
  std::string pattern = (fs::temp_directory_path() / "logger_trace.XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  ::setenv("VORLAN_PLATFORM_ROOT", (root / "platform").c_str(), 1);
  const fs::path logDir = root / "log";
  struct Case {
    const char* runMode;  // nullptr: the key is absent
    // Whether level 0 lines are expected in the log. The "mytest" row expects them too, so the
    // rule is wider than equality with "test".
    bool trace;
  } cases[] = {{nullptr, false}, {"", false}, {"dev", true}, {"test", true},
               {"release", false}, {"mytest", true}, {"", false}};
  int index = 0;
  for (const auto& c : cases) {
    MemoryConfiguration config;
    config.SetString("log.path", logDir.string());
    config.SetString("application.basename", "tracetest");
    if (c.runMode) config.SetString("application.runmode", c.runMode);
    LoggerSystem logger;  // the first opens the log; the others only set the run mode's rule
    EXPECT_TRUE(logger.Initialize(config));
    const std::string trace = "trace line " + std::to_string(index);
    // The increment sits here, after trace has used index, so both lines of a case carry the same
    // number.
    const std::string info = "information line " + std::to_string(index++);
    MlogHappened(__FILE__, __LINE__, "LoggerSystemTest", 0, trace.c_str());
    // The same level through the stream interface, which must obey the run mode just as the direct
    // call does.
    LogMessage(__FILE__, __LINE__, "LoggerSystemTest", 0).stream() << "streamed " << trace;
    MlogHappened(__FILE__, __LINE__, "LoggerSystemTest", 1, info.c_str());
    // With the log already opened under another directory by an earlier case in this process, this
    // file never appears and there is nothing to check.
    if (!fs::exists(logDir / "tracetest.log")) GTEST_SKIP() << "another case opened this process's log";
    const std::string log = ReadFile(logDir / "tracetest.log");
    const std::string mode = c.runMode ? c.runMode : "(absent)";
    EXPECT_EQ(log.find(trace + "\n") != std::string::npos, c.trace) << mode;
    EXPECT_EQ(log.find("streamed " + trace + "\n") != std::string::npos, c.trace) << mode;
    EXPECT_THAT(log, HasSubstr(info + "\n")) << mode;
  }
  ::unsetenv("VORLAN_PLATFORM_ROOT");
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace
}  // namespace Vorlan
