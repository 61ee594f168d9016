/*
 * Checks how a log line reaches its sink: a null sink drops it, and a set sink gets position,
 * function, level and the text as streamed. Collect stores each call in g_seen, which SetUp
 * empties; TearDown removes the sink so that it does not stay set for later tests.
 */
#include "application_base/log/log_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Vorlan {
namespace {

struct Seen {
  // Copies, because the pointers a sink receives refer to strings that end with the LogLine.
  std::string file, function, text;
  int line, level;
};
std::vector<Seen> g_seen;
void Collect(const char* file, int line, const char* function, int level, const char* text) {
  g_seen.push_back({file, function, text, line, level});
}

class LogLineTest : public ::testing::Test {
 protected:
  void SetUp() override { g_seen.clear(); }
  void TearDown() override { SetLogSink(nullptr); }
};

TEST_F(LogLineTest, NullSinkDropsTheLine) {
  { LogLine(__FILE__, 1, "F", 1, nullptr) << "lost"; }
  SetLogSink(nullptr);
  VORLAN_LOG(1, "F") << "lost too";
  EXPECT_TRUE(g_seen.empty());
}

TEST_F(LogLineTest, LineReachesSinkWithPositionLevelAndTextUnchanged) {
  struct Case {
    std::string streamed;
  } cases[] = {{""}, {"[tag] text stays as streamed"}, {"count 42"}};
  SetLogSink(&Collect);
  for (const auto& c : cases) {
    g_seen.clear();
    VORLAN_LOG(3, "Vorlan::Probe::Run") << c.streamed;
    // Stops the test here if no line arrived, before g_seen[0] is read.
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].text, c.streamed);
    EXPECT_EQ(g_seen[0].level, 3);
    EXPECT_EQ(g_seen[0].function, "Vorlan::Probe::Run");
    EXPECT_EQ(g_seen[0].file, "application_base/tests/log/log_line_test.cpp");
  }
}

TEST_F(LogLineTest, SinkIsReadWhenTheLineIsMade) {
  SetLogSink(&Collect);
  {
    LogLine line(__FILE__, __LINE__, "F", 1, GetLogSink());
    // The line keeps the sink it was constructed with, so clearing the global one changes nothing
    // for it; the text arrives when the block ends.
    SetLogSink(nullptr);
    line << "a" << 1 << ' ' << 2.5;
  }
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].text, "a1 2.5");
}

}  // namespace
}  // namespace Vorlan
