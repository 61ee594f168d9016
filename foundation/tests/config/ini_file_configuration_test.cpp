// The INI reader and writer.
#include "foundation/config/ini_file_configuration.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config_test_folder.h"
#include "foundation/exception/framework_exception.h"

namespace Vorlan {
namespace {

// Feeds INI text to the reader and entry maps to the writer, then compares the results with exact
// maps and exact text. Parse and Written are the two directions, and many tests chain them to
// check that what was saved reads back as the same entries. Tests that need a file build the
// configuration on a path in the test folder. These rely on a setter rewriting that file at once,
// so ReadFile or a second configuration on the same path sees the change without an explicit Save.
class IniFileConfigurationTest : public ConfigTestFolder {
 protected:
  static Entries Parse(const std::string& text) { return ParseAs<IniFileConfiguration>(text); }
  static std::string Written(const Entries& entries) {
    IniFileConfiguration config("", true);
    // The qualified name calls the base setter without virtual dispatch, so entries go straight
    // into the store and the text comes from the one Save below.
    for (const auto& [key, values] : entries) config.MemoryConfiguration::SetRawArray(key, values);
    std::ostringstream out;
    config.Save(out);
    return out.str();
  }
};

TEST_F(IniFileConfigurationTest, ReaderTable) {
  struct Case {
    const char* text;
    Entries expected;
  };
  // Section names and keys are trimmed, values are not: " port = 80 " gives "net.port" with " 80
  // ". The first '=' splits a line, so "b.c=d=e" has the value "d=e". A line without '=' is a key
  // with an empty value, a repeated key collects values, and ';' after a value belongs to it. Text
  // after "]" is read as a line of its own, "[]" returns to keys without a section, and an
  // unclosed "[" takes the rest of its line as the name.
  const Case cases[] = {
      {"[ net ]\n port = 80 \n", {{"net.port", {" 80 "}}}},
      {"a=1\na=2\n", {{"a", {"1", "2"}}}},
      {"; c1\n  # c2\nx=1 ; note\n", {{"x", {"1 ; note"}}}},
      {"flag\n", {{"flag", {""}}}},
      {"[a] x=1\n", {{"a.x", {"1"}}}},
      {"[a] ; comment\nx=1", {{"a.x", {"1"}}}},
      {"[a]\nb.c=d=e\n", {{"a.b.c", {"d=e"}}}},
      {"top=1\n[s]\nk=\n[]\nback=2\n", {{"top", {"1"}}, {"s.k", {""}}, {"back", {"2"}}}},
      {"=v\n[unclosed\nk=1", {{"", {"v"}}, {"unclosed.k", {"1"}}}},
      {"\n\n  \t\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.text), c.expected) << c.text;

  IniFileConfiguration config("", true);
  std::istringstream in("[ net ]\n port = 80 \n");
  config.Load(in);
  // The stored value keeps its spaces, so the number conversion has to accept " 80 ".
  EXPECT_EQ(config.GetInt("net.port"), 80);
}

TEST_F(IniFileConfigurationTest, CrLfLinesReadLikeLfLines) {
  const std::string lf = "; note\n[app]\nsingleton=true\npath=C:\\x\nlist=1\nlist=2\n";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(Parse(crlf), Parse(lf));

  const std::string path = PathOf("app.ini");
  WriteFile(path, crlf);
  IniFileConfiguration config(path, false);
  EXPECT_TRUE(config.GetBool("app.singleton"));
  EXPECT_EQ(config.GetString("app.path"), "C:\\x");
  EXPECT_EQ(Parse("k=a\rb\n"), (Entries{{"k", {"a\rb"}}}));  // a lone CR is text
}

TEST_F(IniFileConfigurationTest, WriterGroupsKeysBySectionInKeyOrder) {
  // The split is at the first dot, so "e.f.g" becomes "f.g" under [e]. "z" sorts after the
  // sections and needs "[]" in front, or it would read back as "e.z".
  const Entries entries{
      {"a", {"1"}}, {"b.c", {"2", "3"}}, {"b.d", {}}, {"e.f.g", {"4"}}, {"z", {"5"}}};
  const std::string text = Written(entries);
  EXPECT_EQ(text, "a=1\n[b]\nc=2\nc=3\n[e]\nf.g=4\n[]\nz=5\n");
  Entries expected = entries;
  // A key with no values produces no line, so a round trip loses it.
  expected.erase("b.d");
  EXPECT_EQ(Parse(text), expected);

  EXPECT_EQ(Parse(Written({{"k", {"x=y"}}})), (Entries{{"k", {"x=y"}}}));
}

// Keys whose "[section]" and "name" would read back as another key are written whole under the
// empty section; keys that no line can hold are refused like line breaks, with nothing written.
TEST_F(IniFileConfigurationTest, EveryWrittenKeyReadsBackAsItself) {
  struct Case {
    const char* key;
    const char* text;  // nullptr: refused
  };
  // The expected texts show an order of attempts: split at the first dot, then the whole key under
  // the empty section, then a split at a later dot. "a.#b.c" stays whole because "#b.c=1" would be
  // a comment. "#.#.b" cannot stay whole for the same reason, so it becomes [#.#] and "b". "a.b=c"
  // is refused because its one split and its whole form both put '=' inside the name.
  const Case cases[] = {
      {".a", ".a=1\n"},
      {"a. b", "a. b=1\n"},
      {"a .b", "a .b=1\n"},
      {"a.#b", "a.#b=1\n"},
      {"a.[b", "a.[b=1\n"},
      {"b].c", "b].c=1\n"},
      {".", ".=1\n"},
      {"", "=1\n"},
      {"a.", "[a]\n=1\n"},
      {"#a.b", "[#a]\nb=1\n"},
      {"a.b c", "[a]\nb c=1\n"},
      {"a.b=c.d", "[a.b=c]\nd=1\n"},
      {"#.#.b", "[#.#]\nb=1\n"},
      {"x. =y.z", "[x. =y]\nz=1\n"},
      {"a.#b.c", "a.#b.c=1\n"},
      {"a=.b=.c", "[a=.b=]\nc=1\n"},
      {"k\rx", "k\rx=1\n"},
      {"n=m", nullptr},
      {"a.b=c", nullptr},
      {" a", nullptr},
      {"a ", nullptr},
      {"#a", nullptr},
      {";a", nullptr},
      {"[a", nullptr},
      {" a.b", nullptr},
      {"a.b=.c=", nullptr},
      {"a\nb", nullptr},
  };
  for (const auto& c : cases) {
    const Entries entries{{c.key, {"1"}}};
    if (!c.text) {
      IniFileConfiguration config("", true);
      config.MemoryConfiguration::SetRawArray(c.key, {"1"});
      std::ostringstream out;
      EXPECT_THROW(config.Save(out), InvalidArgumentException) << "key: " << c.key;
      // The empty stream shows that keys are checked before the first character is written.
      EXPECT_TRUE(out.str().empty()) << "key: " << c.key;
      continue;
    }
    const std::string text = Written(entries);
    EXPECT_EQ(text, c.text) << "key: " << c.key;
    EXPECT_EQ(Parse(text), entries) << "key: " << c.key;
  }

  // A file that the reader accepted survives a save with the odd keys beside ordinary ones.
  const std::string path = PathOf("odd.ini");
  // "[a ]" is trimmed, so ".d" becomes "a..d". "[b]]" closes at the first bracket, and the second
  // one is read as a key with an empty value, "b.]".
  WriteFile(path, ".a=1\n[a]\n b=2\nc=3\n[a ]\n.d=4\n[b]]\nc=5\n");
  IniFileConfiguration config(path, false);
  const Entries loaded = config.Snapshot();
  EXPECT_EQ(loaded, (Entries{{".a", {"1"}}, {"a.b", {"2"}}, {"a.c", {"3"}}, {"a..d", {"4"}},
                             {"b.]", {""}}, {"b.c", {"5"}}}));
  config.SetString("z", "6");
  Entries expected = loaded;
  expected["z"] = {"6"};
  EXPECT_EQ(IniFileConfiguration(path, false).Snapshot(), expected) << ReadFile(path);
  for (const char* key : {"a. b", "a .b", "a.#b", "a.[b", "b].c"}) config.SetString(key, key);
  // Reading starts after the last of the five saves, so each key must also survive the rewrites
  // made for the others.
  for (const char* key : {"a. b", "a .b", "a.#b", "a.[b", "b].c"}) {
    EXPECT_EQ(IniFileConfiguration(path, false).GetString(key), key) << ReadFile(path);
  }
}

// Files the reader accepts whose keys need a split after the first dot, or whose keys or values
// hold a carriage return that no line feed follows: a change through the configuration still
// saves them whole.
TEST_F(IniFileConfigurationTest, LoadedFilesStaySavable) {
  struct Case {
    const char* text;
    Entries expected;
  };
  // One carriage return directly before a line feed belongs to the line ending; others are text.
  // "b\r\r\n" therefore yields "b\r", while "x\r" at the end of the input, with no line feed after
  // it, keeps its carriage return.
  const Case cases[] = {
      {"[a.b=c]\nd=1\n", {{"a.b=c.d", {"1"}}}},
      {"[#.#]\nb=1\n", {{"#.#.b", {"1"}}}},
      {"[x. =y]\nz=1\n", {{"x. =y.z", {"1"}}}},
      {"k\rx=1\n[s\rt]\nu=2\n", {{"k\rx", {"1"}}, {"s\rt.u", {"2"}}}},
      {"k=a\rb\n", {{"k", {"a\rb"}}}},
      {"k=a\r\rb\r\r\n", {{"k", {"a\r\rb\r"}}}},
      {"k=\r\r\nj=x\r", {{"j", {"x\r"}}, {"k", {"\r"}}}},
      {"[s]\nk=a\r", {{"s.k", {"a\r"}}}},
  };
  for (const auto& c : cases) {
    ExpectLoadedAndSaved<IniFileConfiguration>("app.ini", c.text, c.expected, c.text);
  }
}

TEST_F(IniFileConfigurationTest, ValueWithLineBreakCannotInjectKeys) {
  const std::string path = PathOf("app.ini");
  WriteFile(path, "[device]\nname=cam\n");
  IniFileConfiguration config(path, false);
  // The setter does not throw: memory takes the new value while the file keeps its old content.
  config.SetString("device.name", "cam\n[module]\ndir=/elsewhere");
  EXPECT_EQ(config.GetString("device.name"), "cam\n[module]\ndir=/elsewhere");
  EXPECT_EQ(ReadFile(path), "[device]\nname=cam\n");
  EXPECT_FALSE(IniFileConfiguration(path, false).Has("module.dir"));

  // A carriage return does not end a line for the reader: the value stays one line (a closing
  // one doubled, since the reader drops one before a line feed) and reads back whole.
  config.SetString("device.name", "cam\r[module]\rdir=/elsewhere\r");
  EXPECT_EQ(ReadFile(path), "[device]\nname=cam\r[module]\rdir=/elsewhere\r\r\n");
  EXPECT_EQ(IniFileConfiguration(path, false).Snapshot(),
            (Entries{{"device.name", {"cam\r[module]\rdir=/elsewhere\r"}}}));

  // In the first set "ok" could be written, but its neighbour cannot, so not even "k=ok" may reach
  // the stream.
  for (const auto& entries : {Entries{{"k", {"ok", "a\r\nb"}}}, Entries{{"k", {"a\nb\r"}}},
                              Entries{{"bad\nkey", {"v"}}}}) {
    IniFileConfiguration refusing("", true);
    for (const auto& [key, values] : entries) refusing.SetStringArray(key, values);
    std::ostringstream out;
    EXPECT_THROW(refusing.Save(out), InvalidArgumentException);
    EXPECT_TRUE(out.str().empty());
  }

  config.SetString("device.name", "cam2");  // once the value is clean, saving resumes
  EXPECT_EQ(ReadFile(path), "[device]\nname=cam2\n");
}

TEST_F(IniFileConfigurationTest, SavingDropsCommentsAndKeepsEntries) {
  const std::string path = PathOf("app.ini");
  WriteFile(path, "# header\n[s]\nk=1\n\n; gone\nj=2\n");
  IniFileConfiguration config(path, false);
  config.AddString("s.k", "3");
  // The file is rebuilt from the store, so keys come out sorted, "j" before "k", and the added
  // value follows the existing one.
  EXPECT_EQ(ReadFile(path), "[s]\nj=2\nk=1\nk=3\n");
}

}  // namespace
}  // namespace Vorlan
