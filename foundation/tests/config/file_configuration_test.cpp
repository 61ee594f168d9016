// File loading and saving, and the JSON format.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config_test_folder.h"
#include "foundation/config/ini_file_configuration.h"
#include "foundation/config/json_file_configuration.h"
#include "foundation/exception/framework_exception.h"

namespace Vorlan {
namespace {

namespace fs = std::filesystem;

// Adds two ways to use the JSON format without touching a file: Parse reads a text into entries,
// and Written gives the text a configuration would save. Together they make round trips easy to
// state.
class JsonFileConfigurationTest : public ConfigTestFolder {
 protected:
  static Entries Parse(const std::string& text) { return ParseAs<JsonFileConfiguration>(text); }
  static std::string Written(JsonFileConfiguration& config) {
    std::ostringstream out;
    config.Save(out);
    return out.str();
  }
};

TEST_F(JsonFileConfigurationTest, ReadingFlattensObjectsIntoDottedKeys) {
  // A null becomes one empty string, so its key survives, while an empty array or object leaves no
  // key at all. Numbers and booleans are kept as their text.
  const Entries expected{{"a.b", {"1"}}, {"a.c", {"1", "x", "true"}}, {"d", {""}}};
  EXPECT_EQ(Parse(R"({"a": {"b": 1, "c": [1, "x", true]}, "d": null, "e": [], "f": {}})"),
            expected);
  // A dot inside a member name gives the same key as nesting would, and comments in the text are
  // skipped.
  EXPECT_EQ(Parse(R"({"a.b": 2.5, "n": -3, /* comment */ "s": "t"})"),
            (Entries{{"a.b", {"2.5"}}, {"n", {"-3"}}, {"s", {"t"}}}));
  EXPECT_TRUE(Parse("null").empty());
}

TEST_F(JsonFileConfigurationTest, WritingNestsKeysAndWritesEveryValueAsString) {
  JsonFileConfiguration config("", true);
  // The qualified call goes straight to the memory store's setter, past any override in the file
  // class.
  config.MemoryConfiguration::SetRawArray("a.b", {"1"});
  config.MemoryConfiguration::SetRawArray("a.c", {"1", "x"});
  config.MemoryConfiguration::SetRawArray("d", {""});
  config.MemoryConfiguration::SetRawArray("z", {});
  const std::string text = Written(config);
  EXPECT_EQ(text,
            "{\n\t\"a\" : \n\t{\n\t\t\"b\" : \"1\",\n\t\t\"c\" : [ \"1\", \"x\" ]\n\t},\n"
            "\t\"d\" : \"\"\n}\n");
  Entries back = Parse(text);
  Entries expected = config.Snapshot();
  // The key with the empty list is in memory but is not written, so it cannot come back.
  // Everything else must.
  expected.erase("z");
  EXPECT_EQ(back, expected);

  JsonFileConfiguration parentWithValue("", true);
  // A JSON member holds either a value or an object. When "a" has a value and also a child "a.b",
  // the child is written and the parent's own value is lost.
  parentWithValue.MemoryConfiguration::SetRaw("a", "v");
  parentWithValue.MemoryConfiguration::SetRaw("a.b", "1");
  EXPECT_EQ(Parse(Written(parentWithValue)), (Entries{{"a.b", {"1"}}}));

  JsonFileConfiguration empty("", true);
  // Nothing to write gives the text null, which the reader accepts as a configuration without
  // keys.
  EXPECT_EQ(Written(empty), "null\n");
}

TEST_F(JsonFileConfigurationTest, KeysWithEmptySegmentsAreWrittenAndReadBack) {
  // An empty member name reads as an empty segment ("a." , "a..b"); writing such keys must
  // descend into them rather than revisit the same level for ever.
  const Entries entries{{"a.", {"1"}}, {"a..b", {"2"}}, {"c.d", {"3"}}};
  JsonFileConfiguration config("", true);
  for (const auto& [key, values] : entries) config.MemoryConfiguration::SetRawArray(key, values);
  const std::string text = Written(config);
  // "a." has the segments "a" and an empty one, and "a..b" lies beneath it. That makes "a." a
  // parent with a value, and its value is dropped just as in the previous test; without such a
  // child it survives, as "leaf" shows.
  EXPECT_EQ(Parse(text), (Entries{{"a..b", {"2"}}, {"c.d", {"3"}}})) << text;

  EXPECT_EQ(Parse(R"({"a": {"": 1}})"), (Entries{{"a.", {"1"}}}));
  JsonFileConfiguration leaf("", true);
  leaf.MemoryConfiguration::SetRaw("a.", "1");
  EXPECT_EQ(Parse(Written(leaf)), (Entries{{"a.", {"1"}}}));

  const std::string path = PathOf("empty_name.json");
  WriteFile(path, R"({"a": {"": 1}, ".x": 2})");
  JsonFileConfiguration loaded(path, false);
  loaded.SetString("y", "2");  // the automatic save writes the empty-segment keys back
  const Entries saved = Parse(ReadFile(path));
  EXPECT_EQ(saved.at("a."), std::vector<std::string>{"1"});
  EXPECT_EQ(saved.at("y"), std::vector<std::string>{"2"});
}

// What a file holds comes back unchanged after an automatic save and a reload: bytes that are
// not UTF-8, NUL bytes in names, keys of thousands of segments, and keys with empty segments.
TEST_F(JsonFileConfigurationTest, SaveAndReloadKeepEveryKeyAndByte) {
  // Starts with one segment and appends 1199 more, giving a key of 1200 segments and 2399
  // characters.
  const std::string deep = [] {
    std::string key = "a";
    for (int i = 1; i < 1200; ++i) key += ".a";
    return key;
  }();
  struct Case {
    const char* title;
    std::string text;
    Entries expected;
  };
  const Case cases[] = {
      {"byte that is not UTF-8", "{\"s\": \"ca\xa9\"}", {{"s", {"ca\xa9"}}}},
      {"encoded surrogate", "{\"s\": \"\\udc00\", \"t\": \"x\xED\xA0\x80y\"}",
       {{"s", {"\xED\xB0\x80"}}, {"t", {"x\xED\xA0\x80y"}}}},
      {"truncated sequence before a quote", "{\"s\": [\"\xC3\", \"\xE7\x9B\"]}",
       {{"s", {"\xC3", "\xE7\x9B"}}}},
      {"NUL in a name", R"({"a\u0000b":"x","a":"y"})",
       {{std::string("a\0b", 3), {"x"}}, {"a", {"y"}}}},
      {"one key of 1200 segments", "{\"" + deep + "\": \"v\"}", {{deep, {"v"}}}},
      {"leading empty segment", R"({".s":"v"})", {{".s", {"v"}}}},
      {"only empty segments", R"({"..":"y", "": "z"})", {{"..", {"y"}}, {"", {"z"}}}},
      {"empty segments beside ordinary keys", R"({".a": {"b": "1"}, "a": {"": "2", "c": "3"}})",
       {{".a.b", {"1"}}, {"a.", {"2"}}, {"a.c", {"3"}}}},
  };
  for (const auto& c : cases) {
    ExpectLoadedAndSaved<JsonFileConfiguration>("odd.json", c.text, c.expected, c.title);
  }

  // A key set with thousands of dots is saved, not nested until the stack runs out.
  const std::string path = PathOf("dots.json");
  JsonFileConfiguration config(path, true);
  const std::string dots(5000, '.');
  // 5000 dots separate 5001 empty segments. Giving each its own nested object would make both the
  // writer and the reader recurse that deep.
  config.SetString(dots, "v");
  config.SetString(deep + ".b", "w");
  EXPECT_EQ(JsonFileConfiguration(path, false).Snapshot(), config.Snapshot());

  // Valid text keeps the JSON library's escapes.
  JsonFileConfiguration unicode("", true);
  unicode.MemoryConfiguration::SetRaw("k", "\xE7\x9B\xB4\xF0\x9F\x98\x80\x01\"\\/\x7f");
  std::ostringstream out;
  unicode.Save(out);
  EXPECT_EQ(out.str(), "{\n\t\"k\" : \"\\u76f4\\ud83d\\ude00\\u0001\\\"\\\\/\x7f\"\n}\n");
}

// The reader stops after the root value; anything but blanks and comments behind it is a syntax
// error, so the file is not loaded and a later change does not drop the rest of it.
TEST_F(JsonFileConfigurationTest, TextAfterTheRootIsASyntaxError) {
  const std::string bad[] = {R"({"a":"1"}{"b":"2"})", R"({"a":"1"} garbage)", R"({"a":"1"}, 2)",
                             "{\"a\":\"1\"}]", "null x", "{\"a\":\"1\"} /* open",
                             std::string("{\"a\":\"1\"}\0{\"b\":\"2\"}", 19)};
  for (const std::string& text : bad) {
    JsonFileConfiguration config("", true);
    std::istringstream in(text);
    try {
      config.Load(in);
      ADD_FAILURE() << "no exception: " << text;
    } catch (const SyntaxException& e) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // The column differs from text to text and is left open.
      EXPECT_EQ(e.GetMessage().rfind("json can't parse:* Line 1, Column ", 0), 0u)
          << e.GetMessage();
      EXPECT_NE(e.GetMessage().find("Extra non-whitespace after JSON value."), std::string::npos);
    }
    const std::string path = PathOf("two.json");
    WriteFile(path, text);
    JsonFileConfiguration loaded(path, false);
    EXPECT_TRUE(loaded.Snapshot().empty()) << text;
    // The change stays in memory. Had it been saved, the file would hold "k" alone and both the
    // root value and the text behind it would be gone.
    loaded.SetString("k", "v");
    EXPECT_EQ(ReadFile(path), text);
  }
  // The fourth text puts closing brackets and an escaped quote inside comments and strings, where
  // they must not count as the end of the root. In the last, 9 characters, a line feed and two
  // NULs make the length of 12: NULs at the end are padding, whereas above a NUL followed by more
  // text was an error.
  const std::string good[] = {"{\"a\":\"1\"}  \r\n", "{\"a\":\"1\"} // end",
                              "{\"a\":\"1\"} /* c */\n",
                              "/* c */ {\"a\": /* } */ \"1\", \"b\": \"}]\\\"\"} ", "null // n",
                              std::string("{\"a\":\"1\"}\n\0\0", 12)};  // NUL padding
  for (const std::string& text : good) {
    JsonFileConfiguration config("", true);
    std::istringstream in(text);
    EXPECT_NO_THROW(config.Load(in)) << text;
  }
}

TEST_F(JsonFileConfigurationTest, TextThatIsNotAnObjectFailsToLoad) {
  // Only an object, or null, can be turned into keys, and an array may not hold another array. The
  // explicit load throws, while the constructor that reads the same text from a file swallows the
  // failure and starts empty.
  for (const char* text : {"[1, 2]", "\"just a string\"", R"({"a": [[1]]})"}) {
    JsonFileConfiguration config("", true);
    std::istringstream in(text);
    EXPECT_ANY_THROW(config.Load(in)) << text;
    const std::string path = PathOf("bad.json");
    WriteFile(path, text);
    EXPECT_TRUE(JsonFileConfiguration(path, false).Snapshot().empty()) << text;
  }
}

TEST_F(JsonFileConfigurationTest, SyntaxErrorRaisesAtItsFixedPlace) {
  JsonFileConfiguration config("", true);
  std::istringstream in("{\"a\": ");
  try {
    config.Load(in);
    ADD_FAILURE() << "no exception";
  } catch (const SyntaxException& e) {
    EXPECT_EQ(e.GetMessage().rfind("json can't parse:", 0), 0u) << e.GetMessage();
    // what() puts the place and the kind of error in front of the message, whereas GetMessage
    // gives the message alone. Anything that compares the full text depends on both parts.
    EXPECT_EQ(
        std::string(e.what()).rfind(
            "foundation/src/config/json_file_configuration:53:Syntax error: json can't parse:", 0),
        0u);
  }
  EXPECT_TRUE(config.Snapshot().empty());
}

TEST_F(JsonFileConfigurationTest, ChangesRewriteTheFileAtOnce) {
  const std::string path = PathOf("app.json");
  WriteFile(path, "{\"net\": {\"port\": 80}}\r\n");
  JsonFileConfiguration config(path, false);
  EXPECT_EQ(config.GetInt("net.port"), 80);
  config.SetString("net.host", "h");
  // A second configuration reads the file to show what was saved. The port was a JSON number and
  // is written back as a string, which makes no difference to the entries.
  EXPECT_EQ(JsonFileConfiguration(path, false).Snapshot(),
            (Entries{{"net.host", {"h"}}, {"net.port", {"80"}}}));
  // Removing "net" takes both of its children, so nothing is left and the file becomes the text
  // for an empty configuration.
  config.Remove("net");
  EXPECT_EQ(ReadFile(path), "null\n");
  EXPECT_EQ(FileCount(), 1u);  // no temporary file is left behind
}

TEST_F(JsonFileConfigurationTest, EmptyFileIsClearedAndRewrittenAtLoad) {
  const std::string path = PathOf("empty.json");
  // A file of zero bytes is not valid JSON, yet it is treated as an empty configuration instead of
  // an error, and loading writes the valid empty text in its place.
  WriteFile(path, "");
  JsonFileConfiguration config(path, false);
  EXPECT_TRUE(config.Snapshot().empty());
  EXPECT_EQ(ReadFile(path), "null\n");
}

TEST_F(JsonFileConfigurationTest, MissingFileRaisesUnlessIgnored) {
  const std::string path = PathOf("missing.json");
  JsonFileConfiguration config("", true);
  try {
    // The second argument tells whether a missing file is acceptable. With false the load raises
    // and names the path.
    config.Load(path, false);
    ADD_FAILURE() << "no exception";
  } catch (const OpenFileException& e) {
    EXPECT_EQ(std::string(e.what()),
              "foundation/src/config/file_configuration:51:Can't open file: " + path);
  }
  try {
    // An empty path stands for the remembered one.
    config.Save(std::string());  // the failed load remembered no path
    ADD_FAILURE() << "no exception";
  } catch (const InvalidArgumentException& e) {
    EXPECT_EQ(std::string(e.what()),
              "foundation/src/config/file_configuration:100:Invalid argument exception");
  }
  config.SetString("k", "memory only");
  EXPECT_FALSE(fs::exists(path));

  // With true the missing file is accepted and its path is remembered, so the first change creates
  // it.
  JsonFileConfiguration created(path, true);
  created.SetString("k", "v");
  EXPECT_EQ(JsonFileConfiguration(path, false).GetString("k"), "v");
}

TEST_F(JsonFileConfigurationTest, SaveCreatesFoldersAndClearsReadOnly) {
  JsonFileConfiguration config("", true);
  config.SetString("k", "v");
  const std::string nested = PathOf("a/b/c.json");
  // Neither "a" nor "a/b" exists yet; the save has to create both before it can write.
  config.Save(nested);
  EXPECT_EQ(JsonFileConfiguration(nested, false).GetString("k"), "v");

  const std::string readOnly = PathOf("ro.json");
  WriteFile(readOnly, "{}");
  fs::permissions(readOnly, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  config.Save(readOnly);
  EXPECT_EQ(JsonFileConfiguration(readOnly, false).GetString("k"), "v");
  // Saving adds write permission for the owner and leaves the other bits alone, so mode 0444 ends
  // up as 0644.
  EXPECT_EQ(fs::status(readOnly).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                    fs::perms::group_read | fs::perms::others_read);
}

TEST_F(JsonFileConfigurationTest, UnwritableFileKeepsTheChangeInMemoryQuietly) {
  const std::string blocker = PathOf("blocker");
  WriteFile(blocker, "a file, not a folder");
  // A regular file stands where the path needs a folder, so creating "sub" fails for every user,
  // including one whom permissions would not stop.
  JsonFileConfiguration config(blocker + "/sub/app.json", true);
  EXPECT_NO_THROW(config.SetString("k", "v"));
  EXPECT_EQ(config.GetString("k"), "v");
  try {
    // The same failure that the automatic save kept quiet is thrown when the caller asks for the
    // save.
    config.Save(std::string());
    ADD_FAILURE() << "no exception";
  } catch (const OpenFileException& e) {
    EXPECT_EQ(std::string(e.what()),
              "foundation/src/config/file_configuration:109:Can't open file: " + blocker +
                  "/sub/app.json");
  }
  EXPECT_EQ(ReadFile(blocker), "a file, not a folder");
}

// Each failed automatic save reaches the handler with the file and the key of the change, on
// the changing thread, while the change itself stays in memory and nothing is thrown.
TEST_F(JsonFileConfigurationTest, FailedAutomaticSaveReachesTheHandlerWithFileAndKey) {
  const std::string blocker = PathOf("blocker");
  WriteFile(blocker, "a file, not a folder");
  const std::string broken = PathOf("broken.json");
  WriteFile(broken, "{broken");
  struct Failure {
    std::string path;
    std::string key;
    std::string error;  // a part of what()
  };
  struct Case {
    const char* title;
    std::string path;
    std::function<void(JsonFileConfiguration&)> change;
    Failure expected;
  };
  // Covers the different reasons a save can fail and the different changes that trigger one. A
  // clear concerns no single key, so its key is reported as empty; a configuration without a path
  // reports an empty path.
  const Case cases[] = {
      {"no folder can hold the file", blocker + "/sub/app.json",
       [](JsonFileConfiguration& c) { c.SetString("net.port", "80"); },
       {blocker + "/sub/app.json", "net.port", "Can't open file"}},
      {"no remembered path", "", [](JsonFileConfiguration& c) { c.SetInt("k", 1); },
       {"", "k", "Invalid argument"}},
      {"file that failed to parse", broken,
       [](JsonFileConfiguration& c) { c.SetStringArray("a.b", {"1", "2"}); },
       {broken, "a.b", "could not be read"}},
      {"removal", blocker + "/x.json", [](JsonFileConfiguration& c) { c.Remove("gone"); },
       {blocker + "/x.json", "gone", "Can't open file"}},
      {"clear", blocker + "/x.json", [](JsonFileConfiguration& c) { c.Clear(); },
       {blocker + "/x.json", "", "Can't open file"}},
  };
  for (const auto& c : cases) {
    JsonFileConfiguration config(c.path, true);
    std::vector<Failure> failures;
    // The handler runs on this thread during the change, so the vector needs no lock and is
    // complete once the change returns.
    config.SetSaveFailureHandler(
        [&](const std::string& path, const std::string& key, const std::exception& error) {
          failures.push_back({path, key, error.what()});
        });
    EXPECT_NO_THROW(c.change(config)) << c.title;
    // Must be an ASSERT: without exactly one entry, the lines below would index an empty vector.
    ASSERT_EQ(failures.size(), 1u) << c.title;
    EXPECT_EQ(failures[0].path, c.expected.path) << c.title;
    EXPECT_EQ(failures[0].key, c.expected.key) << c.title;
    EXPECT_NE(failures[0].error.find(c.expected.error), std::string::npos)
        << c.title << ": " << failures[0].error;
  }

  // A listener that writes while a load on its thread holds the file lock.
  const std::string path = PathOf("app.json");
  JsonFileConfiguration config(path, true);
  std::vector<std::string> failed;
  config.SetSaveFailureHandler([&](const std::string& file, const std::string& key,
                                   const std::exception&) { failed.push_back(file + "|" + key); });
  // Loading sets "a", which calls the listener in the middle of the load. Its write to "b" wants
  // to save, but the load already holds the file lock, so the save is given up and reported
  // instead of waiting for itself.
  config.AddChangeListener("a", [&](const std::string&) { config.SetString("b", "x"); });
  std::istringstream in("{\"a\": 1}");
  config.Load(in);
  EXPECT_EQ(failed, std::vector<std::string>{path + "|b"});
  config.SetString("c", "y");  // a save that works reaches no handler
  EXPECT_EQ(failed.size(), 1u);
}

TEST_F(JsonFileConfigurationTest, FileThatFailedToParseIsNotOverwrittenByLaterChanges) {
  // One text is broken and the other is valid JSON of the wrong shape. Both leave the
  // configuration empty, and saving that would erase what the user had in the file.
  const char* texts[] = {"{\"user\": \"data\", broken", "[1, 2]"};
  for (const char* text : texts) {
    const std::string path = PathOf("user.json");
    WriteFile(path, text);
    JsonFileConfiguration config(path, false);
    EXPECT_TRUE(config.Snapshot().empty());
    EXPECT_NO_THROW(config.SetString("k", "v"));
    EXPECT_EQ(config.GetString("k"), "v");
    EXPECT_EQ(ReadFile(path), text);
    // The empty path means the remembered file, so this is refused as well.
    EXPECT_THROW(config.Save(std::string()), OpenFileException);
    EXPECT_EQ(ReadFile(path), text);

    config.Save(path);  // naming the path is a deliberate overwrite
    EXPECT_EQ(JsonFileConfiguration(path, false).GetString("k"), "v");
    // The deliberate save lifts the protection, and automatic saves work again from here on.
    config.SetString("k", "w");
    EXPECT_EQ(JsonFileConfiguration(path, false).GetString("k"), "w");
  }
}

TEST_F(JsonFileConfigurationTest, ExistingFileThatCouldNotBeOpenedIsNotOverwritten) {
  const std::string path = PathOf("locked.json");
  WriteFile(path, "{\"user\": \"data\"}");
  // Replacing a file by renaming needs write access to its folder, not to the file, so missing
  // permissions on the file alone would not protect its text.
  fs::permissions(path, fs::perms::none);
  if (std::ifstream(path).is_open()) GTEST_SKIP() << "permissions do not stop this user reading";
  JsonFileConfiguration config(path, true);
  config.SetString("k", "v");
  // Reading is allowed again only so that the test can compare the contents.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ReadFile(path), "{\"user\": \"data\"}");
}

TEST_F(JsonFileConfigurationTest, SaveReplacesTheFileWholeSoOpenReadersSeeTheOldText) {
  const std::string path = PathOf("app.json");
  WriteFile(path, "{\"k\": \"old\"}");
  JsonFileConfiguration config(path, false);
  // Opened before the change. On POSIX an open stream stays with the old file when another is
  // renamed over its name, so it must still read the old text; writing in place would show it the
  // new text or a part of it.
  std::ifstream reader(path);
  config.SetString("k", "new");
  std::ostringstream seen;
  seen << reader.rdbuf();
  EXPECT_EQ(seen.str(), "{\"k\": \"old\"}");
  EXPECT_EQ(JsonFileConfiguration(path, false).GetString("k"), "new");
}

TEST_F(JsonFileConfigurationTest, ConcurrentWritersLeaveAFileHoldingEveryChange) {
  const std::string path = PathOf("app.json");
  JsonFileConfiguration config(path, true);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // "t" is captured by value because the loop goes on changing it while the threads run.
    writers.emplace_back([&config, t] {
      for (int i = 0; i < 25; ++i)
        config.SetInt("t" + std::to_string(t) + ".k" + std::to_string(i), i);
    });
  }
  for (auto& writer : writers) writer.join();
  // Four threads with 25 keys each give 100 distinct keys. If a save with an older snapshot could
  // land after a newer one, the file would miss keys that memory has.
  EXPECT_EQ(JsonFileConfiguration(path, false).Snapshot(), config.Snapshot());
  EXPECT_EQ(config.Snapshot().size(), 100u);
  EXPECT_EQ(FileCount(), 1u);
}

TEST_F(JsonFileConfigurationTest, SaveThroughASymlinkWritesItsTarget) {
  const std::string target = PathOf("real.json");
  const std::string link = PathOf("link.json");
  WriteFile(target, "{}");
  fs::create_symlink(target, link);
  JsonFileConfiguration config(link, false);
  config.SetString("k", "v");
  // Renaming a temporary file over the link would replace the link itself and leave the target
  // untouched. The save therefore has to follow the link first.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(JsonFileConfiguration(target, false).GetString("k"), "v");
}

TEST_F(JsonFileConfigurationTest, ListenerWritingDuringLoadDoesNotDeadlockAndItsSaveIsDropped) {
  const std::string path = PathOf("app.json");
  JsonFileConfiguration config(path, true);
  config.Save(path);
  // The file exists from the save above. Loading from a stream does not write it, and the
  // listener's save is dropped, so its text must be the same afterwards.
  const std::string before = ReadFile(path);
  config.AddChangeListener("a", [&](const std::string&) { config.SetString("b", "x"); });
  std::istringstream in("{\"a\": 1}");
  config.Load(in);
  EXPECT_EQ(config.GetString("b"), "x");
  EXPECT_EQ(ReadFile(path), before);
}


// Saves killed while their temporary file exists leave it behind; the next start of the
// configuration removes those of its own file and nothing else.
class KilledSaveTest : public ConfigTestFolder {
 protected:
  // Recognises names such as ".app.ini.1a-2.tmp" for "app.ini": the prefix ".app.ini.", a tag of
  // lower-case hexadecimal digits with at least one dash, and the ending ".tmp". Anything else is
  // taken for another file.
  static bool IsTemporaryOf(const std::string& file, const std::string& name) {
    const std::string prefix = "." + name + ".";
    // Requires at least one character between the prefix and the four of ".tmp"; otherwise the
    // length computed for the tag would wrap below zero.
    if (file.size() <= prefix.size() + 4 || file.compare(0, prefix.size(), prefix) != 0) {
      return false;
    }
    const std::string tag = file.substr(prefix.size(), file.size() - prefix.size() - 4);
    return file.compare(file.size() - 4, 4, ".tmp") == 0 && tag.find('-') != std::string::npos &&
           tag.find_first_not_of("0123456789abcdef-") == std::string::npos;
  }
  std::vector<std::string> Temporaries(const std::string& name) const {
    std::vector<std::string> found;
    // Looks at the folder itself and not at its subfolders, so a matching name in "sub" is not
    // counted.
    for (const auto& entry : fs::directory_iterator(folder_)) {
      if (IsTemporaryOf(entry.path().filename().string(), name)) {
        found.push_back(entry.path().string());
      }
    }
    return found;
  }
  // A child that saves the file without end, killed as soon as a temporary file of it appears.
  // True when the kill left one behind.
  bool KillDuringASave(const std::string& path) {
    const pid_t child = fork();
    if (child == 0) {
      IniFileConfiguration config(path, true);
      const std::string big(4 << 20, 'x');  // most of a save is spent on the temporary file
      // The child never leaves this loop, so it cannot return into the test runner; the kill is
      // what ends it.
      for (unsigned i = 0;; ++i) config.SetString("s.k", big + std::to_string(i));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls without a pause because the temporary file exists only briefly. The deadline keeps a
    // child that never saves from hanging the test.
    while (Temporaries("Corvane.ini").empty() && std::chrono::steady_clock::now() < deadline) {
    }
    kill(child, SIGKILL);
    int status = 0;
    // Reaps the child. Once this returns it can no longer rename or remove anything, so the check
    // below sees the final state.
    waitpid(child, &status, 0);
    // The child may finish a rename between the sighting and the kill. Then nothing is left
    // behind, and the caller has to try again.
    return !Temporaries("Corvane.ini").empty();
  }
};

TEST_F(KilledSaveTest, StartRemovesLeftoverTemporariesOfItsOwnFileOnly) {
  const std::string path = PathOf("Corvane.ini");
  WriteFile(path, "[s]\nk=start\n");
  int kills = 0;
  while (kills < 20 && !KillDuringASave(path)) ++kills;
  const std::vector<std::string> leftovers = Temporaries("Corvane.ini");
  // Without a leftover the rest of the test would pass without proving anything.
  ASSERT_FALSE(leftovers.empty()) << "no kill hit a save in " << kills + 1 << " tries";

  // Names beside it that are not its own leftovers, and its pattern in another folder.
  const char* others[] = {".Corvane.ini.tmp",       ".Corvane.ini.xyz-1.tmp",
                          "Corvane.ini.1a-2.tmp",   ".Corvane.json.1a-2.tmp",
                          ".Corvane.ini.1a-2.tmp~", ".Corvane.ini.1a-2.tmp.keep",
                          ".Other.ini.1a-2.tmp"};
  // Each name misses the pattern in one respect: no tag, letters outside the hexadecimal digits,
  // no leading dot, another file's name, or something after ".tmp".
  for (const char* other : others) WriteFile(PathOf(other), "kept");
  fs::create_directories(folder_ / "sub");
  WriteFile(PathOf("sub/.Corvane.ini.1a-2.tmp"), "kept");

  IniFileConfiguration started(path, false);
  const std::string value = started.GetString("s.k");  // the old text or one whole save
  // A saved value is 4 MiB of x followed by a counter, so the first other character must sit
  // exactly at that position. A file cut short or mixed from two saves would fail this.
  EXPECT_TRUE(value == "start" || value.find_first_not_of('x') == (4u << 20)) << value.size();
  EXPECT_EQ(Temporaries("Corvane.ini"), std::vector<std::string>())
      << leftovers.size() << " were left";
  for (const char* other : others) EXPECT_EQ(ReadFile(PathOf(other)), "kept") << other;
  EXPECT_EQ(ReadFile(PathOf("sub/.Corvane.ini.1a-2.tmp")), "kept");
}


// Another start removing leftovers while this process saves: the save whose temporary file it
// removed writes it again, so no save fails.
TEST_F(KilledSaveTest, SavesGoOnWhileAnotherStartRemovesLeftovers) {
  const std::string path = PathOf("Corvane.ini");
  const std::string big(1 << 20, 'x');  // each start reads the whole file
  // The large value also makes each save long, which gives the other start more chances to meet a
  // temporary file.
  WriteFile(path, "[s]\nk=" + big + "\n");
  IniFileConfiguration config(path, false);
  int failures = 0;
  config.SetSaveFailureHandler(
      [&](const std::string&, const std::string&, const std::exception&) { ++failures; });
  // Atomic because the main thread sets it while the other thread reads it in its loop.
  std::atomic<bool> done{false};
  std::thread starts([&] {
    while (!done) IniFileConfiguration another(path, true);
  });
  // Each pass is one automatic save, so a hundred saves compete with the repeated starts. A failed
  // one would not throw; the handler's count is the only sign of it.
  for (int i = 0; i < 100; ++i) config.SetString("s.k", big + std::to_string(i));
  done = true;
  starts.join();
  EXPECT_EQ(failures, 0);
  // The last pass has i = 99, so the file must end with that save and not with an earlier one.
  EXPECT_EQ(IniFileConfiguration(path, false).GetString("s.k"), big + "99");
}

}  // namespace
}  // namespace Vorlan
