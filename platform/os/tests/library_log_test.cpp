// A library's log lines reach the installed sink whole, with the library's source name, and go
// nowhere without one.
#include "platform/os/library_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Line {
  std::string file;
  int line;
  std::string function;
  int level;
  std::string text;
};

// Collect is a plain function with no state of its own, so it records here. SetUp empties the
// list, which lets each case count its lines from zero.
std::vector<Line> g_lines;

// The strings of Line copy the texts, so a recorded line does not depend on the caller's buffers
// after the call.
void Collect(const char* file, int line, const char* function, int level, const char* text) {
  g_lines.push_back({file, line, function, level, text});
}

class LibraryLogTest : public ::testing::Test {
 protected:
  void SetUp() override { g_lines.clear(); }
  Platform::LibraryLog log_{"some_library"};
};

TEST_F(LibraryLogTest, LinesReachTheSinkWithTheSourceName) {
  log_.Install(&Collect);
  log_.Format(12, "Thing::Open", 3, "open %s failed: %d", "/dev/video0", -5);
  // Taken as a format, "% a" would be a conversion that reads a missing argument; the text must
  // come through untouched.
  log_.Write(0, "x264", 2, "100% as it stands");
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0].file, "some_library");
  EXPECT_EQ(g_lines[0].line, 12);
  EXPECT_EQ(g_lines[0].function, "Thing::Open");
  EXPECT_EQ(g_lines[0].level, 3);
  EXPECT_EQ(g_lines[0].text, "open /dev/video0 failed: -5");
  EXPECT_EQ(g_lines[1].file, "some_library");
  EXPECT_EQ(g_lines[1].line, 0);
  EXPECT_EQ(g_lines[1].function, "x264");
  EXPECT_EQ(g_lines[1].level, 2);
  EXPECT_EQ(g_lines[1].text, "100% as it stands") << "a written text is no format";
}

TEST_F(LibraryLogTest, NoSinkDropsTheLines) {
  log_.Format(1, "f", 1, "before %d", 1);
  log_.Install(&Collect);
  // Installing null takes the sink away again, so the lines below are dropped like the one before
  // the first Install.
  log_.Install(nullptr);
  log_.Format(2, "f", 1, "after %d", 2);
  log_.Write(3, "f", 1, "after");
  EXPECT_TRUE(g_lines.empty());
}

TEST_F(LibraryLogTest, LongTextIsCutToTheBuffer) {
  log_.Install(&Collect);
  const std::string longText(2000, 'x');
  log_.Format(1, "f", 1, "%s", longText.c_str());
  ASSERT_EQ(g_lines.size(), 1u);
  // kMaxText counts the terminating NUL, so one character fewer remains.
  EXPECT_EQ(g_lines[0].text, longText.substr(0, Platform::LibraryLog::kMaxText - 1));
}

TEST_F(LibraryLogTest, EachLogKeepsItsOwnSink) {
  Platform::LibraryLog other{"other_library"};
  log_.Install(&Collect);
  // This log never gets a sink; were the sink shared between logs, "dropped" would be the first
  // line in the list.
  other.Format(1, "f", 1, "dropped");
  log_.Format(1, "f", 1, "kept");
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].text, "kept");
}

}  // namespace
