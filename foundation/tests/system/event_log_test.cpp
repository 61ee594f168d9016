/*
 * Checks that reported events end up as single tab-separated lines in a file named after their
 * source, below the temporary platform root. The tests write through ReportEventLog and read the
 * file back, which covers level mapping, escaping and the handling of odd source names. Without a
 * root the report must still succeed.
 */
#include "foundation/system/event_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <vector>

#include "platform/os/event_log.h"
#include "platform_root_fixture.h"

namespace Vorlan {
namespace {

class EventLogTest : public PlatformRootTest {
 protected:
  // The fields of each line: time, type, id, text.
  std::vector<std::vector<std::string>> Lines(const std::string& source) const {
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(ReadFile("eventlog/" + source + ".log"));
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> fields;
      // Splitting on tabs is reliable because a tab inside the text is written as a backslash and
      // t, as a later test shows.
      std::istringstream parts(line);
      std::string field;
      while (std::getline(parts, field, '\t')) fields.push_back(field);
      lines.push_back(fields);
    }
    return lines;
  }
};

TEST_F(EventLogTest, LevelsMapToEntryTypes) {
  // Just 2 and 3 have types of their own; numbers outside the range, such as -1 and 4, fall back
  // to INFORMATION.
  const struct {
    int level;
    const char* type;
  } cases[] = {{0, "INFORMATION"}, {1, "INFORMATION"}, {2, "WARNING"},
               {3, "ERROR"},       {4, "INFORMATION"}, {-1, "INFORMATION"}};
  for (const auto& c : cases) {
    EXPECT_TRUE(ReportEventLog("Corvane", 0, "level " + std::to_string(c.level), c.level));
  }
  const auto lines = Lines("Corvane");
  // Stops on a wrong count, since the loop uses the line number as an index into cases.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i].size(), 4u);
    EXPECT_EQ(lines[i][1], cases[i].type) << cases[i].level;
    EXPECT_EQ(lines[i][2], "0");
    EXPECT_EQ(lines[i][3], "level " + std::to_string(cases[i].level));
  }
}

TEST_F(EventLogTest, EmptySourceWritesNothing) {
  EXPECT_FALSE(ReportEventLog("", 0, "lost", 3));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/eventlog"));
}

TEST_F(EventLogTest, MultiLineTextStaysOneLineAndFormatCharactersAreText) {
  ASSERT_TRUE(ReportEventLog("Corvane", 7, "first\nsecond\r\n\tback\\slash %s%n", 3));
  const auto lines = Lines("Corvane");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0][2], "7");
  // Backslashes are doubled as well, so an escaped newline can be told from a literal backslash
  // and n.
  EXPECT_EQ(lines[0][3], "first\\nsecond\\r\\n\\tback\\\\slash %s%n");
}

TEST_F(EventLogTest, SourcesWriteTheirOwnFilesAndUnsafeNamesStayInside) {
  ASSERT_TRUE(ReportEventLog("../escape", 0, "x", 1));
  // The slash and the leading dot each become an underscore. Left alone, the name would lead from
  // eventlog up to the path checked next.
  EXPECT_TRUE(std::filesystem::exists(root_ + "/eventlog/_._escape.log"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/escape.log"));
  EXPECT_EQ(Platform::EventLogFilePath("Corvane"), root_ + "/eventlog/Corvane.log");
}

TEST(EventLogWithoutRootTest, WritesToSyslogOnly) {
  const char* previous = std::getenv("VORLAN_PLATFORM_ROOT");
  // Copied before unsetenv, which may invalidate the pointer.
  const std::string saved = previous ? previous : "";
  unsetenv("VORLAN_PLATFORM_ROOT");
  EXPECT_TRUE(ReportEventLog("Corvane", 0, "syslog only", 1));
  if (previous) setenv("VORLAN_PLATFORM_ROOT", saved.c_str(), 1);
}

}  // namespace
}  // namespace Vorlan
