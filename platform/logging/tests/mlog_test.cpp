/*
 * Checks the logging entry points through the files they leave behind. A global environment fills
 * a folder with older logs and opens the one log the process can have; the helpers read the files
 * back and search them for marker texts. The tests share that log and depend on their order: the
 * append test needs the first file still in place, the rollover test the old numbering, and the
 * release test ends all logging.
 */
#include "platform/logging/mlog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// glog opens one log per process, so every test shares the one opened here.
struct LoggerEnvironment : ::testing::Environment {
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "mlog_test.XXXXXX").string();
    // mkdtemp writes the chosen name over the six X characters, so it needs the string's own
    // writable buffer.
    dir = mkdtemp(pattern.data());
    logDir = dir / "logs";
    fs::create_directories(logDir);
    // A full set of older logs of this name (ten are kept) and a foreign one.
    std::ofstream(logDir / "probe.log") << "old-0\n";
    for (int i = 1; i < 10; ++i) {
      std::ofstream(logDir / ("probe." + std::to_string(i) + ".log")) << "old-" << i << "\n";
    }
    std::ofstream(logDir / "other.log") << "foreign\n";
    std::ofstream(dir / "plainfile") << "x";

    // A refused folder must not use up the single initialisation: the next call still has to
    // succeed.
    notADirectoryResult = InitLogger("probe", (dir / "plainfile").string(), 1, 10);
    firstResult = InitLogger("probe", logDir.string(), 1, 10);
    secondResult = InitLogger("again", logDir.string(), 1, 10);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir, logDir;
  // The starting values are ones that the first test rejects, so it cannot pass if SetUp never
  // stored its results.
  int notADirectoryResult = 0, firstResult = -1, secondResult = 0;
};
// Registered during static initialisation, before the tests run. GoogleTest owns and deletes the
// object, so g_env must not be deleted here.
LoggerEnvironment* g_env = static_cast<LoggerEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new LoggerEnvironment));

std::vector<fs::path> LogFiles(const std::string& prefix) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(g_env->logDir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) files.push_back(entry.path());
  }
  return files;
}

std::string Read(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::string ReadAllLogs() {
  std::string all;
  for (const auto& file : LogFiles("probe.")) all += Read(file);
  return all;
}

// Returns the first match without its line break, or an empty string. The files come in no fixed
// order, so a marker should occur in one line only.
std::string LineWith(const std::string& marker) {
  std::istringstream in(ReadAllLogs());
  for (std::string line; std::getline(in, line);) {
    if (line.find(marker) != std::string::npos) return line;
  }
  return {};
}

TEST(MlogTest, OnlyTheFirstInitialisationOpensALog) {
  EXPECT_NE(g_env->notADirectoryResult, 0);
  EXPECT_EQ(g_env->firstResult, 0);
  EXPECT_NE(g_env->secondResult, 0);
  EXPECT_TRUE(LogFiles("again").empty());
}

TEST(MlogTest, AppendsToTheFileOfItsName) {
  MlogHappened("f.cpp", 1, "F", 1, "appended line");
  const std::string current = Read(g_env->logDir / "probe.log");
  // Holds only before the rollover test, which moves this text to probe.1.log.
  EXPECT_EQ(current.rfind("old-0\n", 0), 0u);
  EXPECT_NE(current.find("appended line"), std::string::npos);
  EXPECT_EQ(Read(g_env->logDir / "other.log"), "foreign\n");
}

TEST(MlogTest, LevelsMapToSeveritiesAndAnErrorLineDoesNotEndTheProcess) {
  struct Case {
    int level;
    char severity;
  } cases[] = {{0, 'I'}, {1, 'I'}, {2, 'W'}, {3, 'E'}, {4, 'E'}, {-1, 'I'}};
  for (const auto& c : cases) {
    const std::string marker = "level-case " + std::to_string(c.level);
    MlogHappened("src/probe.cpp", 12, "Vorlan::Probe::Run", c.level, marker.c_str());
    // Read back at once: nothing may wait in a buffer.
    const std::string line = LineWith(marker);
    ASSERT_FALSE(line.empty()) << marker;
    EXPECT_EQ(line[0], c.severity) << line;
    // The directory part of "src/probe.cpp" is missing from the expected text, because the sink
    // writes the base name.
    EXPECT_NE(line.find("probe.cpp:12] [Vorlan::Probe::Run] " + marker), std::string::npos)
        << line;
  }
}

TEST(MlogTest, MessageStreamWritesOneLineWhenDestroyed) {
  {
    LogMessage message("src/app.cpp", 7, "Corvane::Main", 1);
    message.stream() << "on other run~" << ' ' << 42;
    EXPECT_TRUE(LineWith("on other run~").empty());
  }
  EXPECT_NE(LineWith("[Corvane::Main] on other run~ 42"), "");
}

TEST(MlogTest, LinesFromManyThreadsAllArrive) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        // Null file and function names must be accepted. The numbers of the threads do not
        // overlap: 0 to 49, 100 to 149 and so on.
        MlogHappened(nullptr, 0, nullptr, 1, ("thread-line " + std::to_string(t * 100 + i)).c_str());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string all = ReadAllLogs();
  for (int t = 0; t < 4; ++t) {
    EXPECT_NE(all.find("thread-line " + std::to_string(t * 100 + 49) + "\n"), std::string::npos);
  }
}

TEST(MlogTest, AFullFileMovesUpAndTheOldestIsDropped) {
  // 6000 lines of 200 characters make at least 1,200,000 bytes, past the limit of 1,048,576, yet
  // with their short prefixes they stay below twice that, so the file moves once.
  const std::string filler(200, 'x');
  // Past the one-megabyte limit once.
  for (int i = 0; i < 6000; ++i) MlogHappened("f.cpp", 1, "F", 1, filler.c_str());
  MlogHappened("f.cpp", 1, "F", 1, "after rollover");

  EXPECT_EQ(LogFiles("probe.").size(), 10u);
  EXPECT_NE(Read(g_env->logDir / "probe.log").find("after rollover"), std::string::npos);
  // Each old file moved up by one: old-1 from .1 to .2 and old-8 from .8 to .9, while old-9 was
  // removed to keep ten files.
  EXPECT_EQ(Read(g_env->logDir / "probe.2.log"), "old-1\n");
  EXPECT_EQ(Read(g_env->logDir / "probe.9.log"), "old-8\n");
  EXPECT_EQ(ReadAllLogs().find("old-9"), std::string::npos);
  // The move comes before the line that would pass the limit, so the closed file stays within it.
  EXPECT_LE(fs::file_size(g_env->logDir / "probe.1.log"), 1u << 20);
}

TEST(MlogTest, TraceLinesAreDroppedWhileSwitchedOff) {
  struct Case {
    int level;
    bool writtenWhileOff;
  } cases[] = {{-1, false}, {0, false}, {1, true}, {2, true}, {3, true}};
  // Off comes first, so the loop ends with trace lines switched on again for what follows.
  for (bool on : {false, true}) {
    SetTraceLogging(on);
    for (const auto& c : cases) {
      const std::string marker =
          "trace-case " + std::to_string(c.level) + (on ? " on" : " off");
      MlogHappened("f.cpp", 1, "F", c.level, marker.c_str());
      LogMessage("f.cpp", 1, "F", c.level).stream() << "streamed " << marker;
      const bool expected = on || c.writtenWhileOff;
      EXPECT_EQ(!LineWith("[F] " + marker).empty(), expected) << marker;
      EXPECT_EQ(!LineWith("[F] streamed " + marker).empty(), expected) << marker;
    }
  }
}

// Closes the process's log, so it stays the last test of the file.
TEST(MlogTest, LinesAfterTheReleaseAreDroppedAndStandardErrorStaysQuiet) {
  MlogHappened("f.cpp", 1, "F", 1, "before release");
  ReleaseLogger();
  ::testing::internal::CaptureStderr();
  MlogHappened("f.cpp", 1, "F", 1, "after release");
  LogMessage("f.cpp", 1, "F", 2).stream() << "message after release";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const std::string all = ReadAllLogs();
  EXPECT_NE(all.find("before release"), std::string::npos);
  // One search covers both late lines, since "message after release" contains the same words.
  EXPECT_EQ(all.find("after release"), std::string::npos);
}

}  // namespace
