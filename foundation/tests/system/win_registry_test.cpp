/*
 * Checks a registry that keeps its hives as files below a root folder, using both the high-level
 * key object and the platform calls beneath it. Values are mostly written through one object and
 * read through a fresh one, so they must have reached the store. The platform calls plant types
 * and malformed sizes that the string setter does not produce. Other tests alter the folder
 * itself, with a blocking file, a link or session files, to force failures and to choose whose
 * hive answers. Error tests compare the message and often the reported line number too.
 */
#include "foundation/system/win_registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/exception/framework_exception.h"
#include "foundation/system/environment.h"
#include "impl/win_registry_impl.h"
#include "platform/os/registry.h"
#include "platform_root_fixture.h"

namespace Vorlan {
namespace {

// Exceptions must report this fixed path, which has no file extension. The line numbers expected
// in the tests are likewise compared exactly with what the exception carries, not with positions
// in the sources here.
const char kSource[] = "foundation/src/system/impl/win_registry_impl";
const char kKey[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\MERLOWDRV";

class WinRegistryTest : public PlatformRootTest {
 protected:
  // Writes a value of any type through the platform layer, as the installer would.
  void WriteValue(uintptr_t root, const std::wstring& subKey, const std::wstring& name,
                  uint32_t type, const void* data, uint32_t size) {
    Platform::HKEY key = nullptr;
    // A failed ASSERT returns from this helper alone; the calling test goes on, so later failures
    // may stem from a value that was not written.
    ASSERT_EQ(Platform::RegCreateKeyExW(Platform::PredefinedKey(root), subKey.c_str(), 0, nullptr,
                                        Platform::kRegOptionNonVolatile,
                                        Platform::kKeyRead | Platform::kKeyWrite, nullptr, &key,
                                        nullptr),
              0);
    ASSERT_EQ(Platform::RegSetValueExW(key, name.c_str(), 0, type,
                                       static_cast<const uint8_t*>(data), size),
              0);
    Platform::RegCloseKey(key);
  }
  // The size is in bytes and includes the terminator. With a four-byte wchar_t, L"merlow" is
  // stored as (6 + 1) * 4 = 28 bytes.
  void WriteText(const std::wstring& name, uint32_t type, const std::wstring& text) {
    WriteValue(Platform::kHkeyLocalMachine, kService, name, type, text.c_str(),
               static_cast<uint32_t>((text.size() + 1) * sizeof(wchar_t)));
  }
  void WriteDword(const std::wstring& name, uint32_t type, uint32_t value) {
    WriteValue(Platform::kHkeyLocalMachine, kService, name, type, &value, sizeof value);
  }

  const std::wstring kService = L"SYSTEM\\CurrentControlSet\\Services\\MERLOWDRV";
};

// Hands back a copy of the caught exception so that its message, file and line can be checked
// afterwards. An exception of an unrelated type is not caught here and fails the test. If nothing
// is thrown, the failure is recorded and a blank exception returned, so the caller's comparisons
// still run.
template <typename Kind, typename Fn>
Kind Caught(Fn fn) {
  try {
    fn();
  } catch (const Kind& e) {
    return e;
  }
  ADD_FAILURE() << "no exception";
  return Kind("", 0);
}

TEST_F(WinRegistryTest, RejectsPathsWithoutKeyOrWithUnknownRoots) {
  // The first path has no backslash, hence no key below the root, and is refused at a different
  // place from the others. The rest have a key, but their roots are an abbreviation or in lower
  // case: root names must match in full and in exact case, unlike the key and value names below
  // them.
  const struct {
    const char* path;
    const char* message;
    uint32_t line;
  } cases[] = {
      {"HKEY_LOCAL_MACHINE", "Not a valid registry key: HKEY_LOCAL_MACHINE", 33},
      {"HKLM\\Software\\Vorlan", "Not a valid root key: HKLM", 555},
      {"hkey_local_machine\\Software", "Not a valid root key: hkey_local_machine", 555},
      {"HKCU\\Software", "Not a valid root key: HKCU", 555},
  };
  for (const auto& c : cases) {
    // The constructor does the parsing, so building the object is enough to throw.
    const auto e = Caught<InvalidArgumentException>([&] { WinRegistry key(c.path); });
    EXPECT_EQ(e.GetMessage(), c.message) << c.path;
    EXPECT_EQ(e.GetFile(), kSource);
    EXPECT_EQ(e.GetLine(), c.line);
  }
}

TEST_F(WinRegistryTest, MissingKeyReadsAsAbsent) {
  // A well-formed path to an absent key constructs without error; the absence shows when the key
  // is used.
  WinRegistry key("HKEY_LOCAL_MACHINE\\Software\\Missing");
  EXPECT_FALSE(key.Exists());
  EXPECT_FALSE(key.HasValue("x"));
  EXPECT_EQ(key.GetInt("x", 7u), 7u);
  const auto e = Caught<NotFoundException>([&] { key.GetString("x"); });
  EXPECT_EQ(e.GetMessage(), "Cannot open registry key: : HKEY_LOCAL_MACHINE\\Software\\Missing");
  EXPECT_EQ(e.GetLine(), 432u);
  // The list starts with an entry to show that a failing call leaves the caller's contents as they
  // were.
  std::vector<std::string> list{"kept"};
  EXPECT_THROW(key.GetSubKeys(list), NotFoundException);
  EXPECT_EQ(list, std::vector<std::string>{"kept"});
}

TEST_F(WinRegistryTest, WritableObjectCreatesItsKeyAndRoundTripsStrings) {
  {
    WinRegistry writer("HKEY_CURRENT_USER\\Software\\Vorlan\\Rpc\\", false);
    // Opening for writing does not create the key. The first SetString does, together with the
    // missing keys above it, and the backslash at the end of the path is tolerated.
    EXPECT_FALSE(writer.Exists());
    writer.SetString("Corvane", "/opt/corvane/Corvane");
    writer.SetString("Unicode", "直播 ü");
    writer.SetString("Empty", "");
    EXPECT_TRUE(writer.Exists());
  }
  // Names match in any letter case and keep the case they were made with.
  WinRegistry reader("HKEY_CURRENT_USER\\SOFTWARE\\vorlan\\RPC");
  EXPECT_TRUE(reader.HasValue("CORVANE"));
  EXPECT_EQ(reader.GetString("corvane"), "/opt/corvane/Corvane");
  EXPECT_EQ(reader.GetString("Unicode"), "直播 ü");
  EXPECT_EQ(reader.GetString("Empty"), "");
  std::vector<std::string> list;
  WinRegistry software("HKEY_CURRENT_USER\\software");
  software.GetSubKeys(list);
  // The name comes back as "Vorlan", the case it was created with, although the lookups above used
  // other spellings.
  EXPECT_EQ(list, std::vector<std::string>{"Vorlan"});
  // An overwrite replaces the value.
  WinRegistry("HKEY_CURRENT_USER\\Software\\Vorlan\\Rpc", false).SetString("CORVANE", "/new");
  EXPECT_EQ(WinRegistry("HKEY_CURRENT_USER\\Software\\Vorlan\\Rpc").GetString("Corvane"), "/new");
}

TEST_F(WinRegistryTest, ValueTypesFollowTheirReaders) {
  WriteDword(L"PORT", Platform::kRegDword, 16777);
  WriteDword(L"BigEndian", Platform::kRegDwordBigEndian, 0x01020304);
  WriteText(L"Name", Platform::kRegSz, L"merlow");
  WriteText(L"Expand", Platform::kRegExpandSz, L"%SystemRoot%\\merlow.sys");
  const uint64_t qword = 5;
  WriteValue(Platform::kHkeyLocalMachine, kService, L"Wide", Platform::kRegQword, &qword, 8);
  WriteValue(Platform::kHkeyLocalMachine, kService, L"Blob", Platform::kRegBinary, "ab", 2);

  WinRegistry key(kKey);
  EXPECT_EQ(key.GetInt("PORT"), 16777u);
  EXPECT_EQ(key.GetInt("BigEndian"), 0x01020304u);  // as stored, not swapped
  EXPECT_EQ(key.GetString("Name"), "merlow");
  EXPECT_EQ(key.GetString("Expand"), "%SystemRoot%\\merlow.sys");

  // asInt selects the reader. A value of the wrong type and a missing value fail at the same
  // reported line, 280 for integers and 99 for strings, so a caller cannot tell the two apart from
  // the exception.
  const struct {
    const char* name;
    bool asInt;
    uint32_t line;
  } mismatches[] = {{"Name", true, 280}, {"Wide", true, 280}, {"Missing", true, 280},
                    {"PORT", false, 99},  {"Blob", false, 99}, {"Missing", false, 99}};
  for (const auto& m : mismatches) {
    const auto e = Caught<NotFoundException>([&] {
      if (m.asInt) {
        key.GetInt(m.name);
      } else {
        key.GetString(m.name);
      }
    });
    EXPECT_EQ(e.GetMessage(), std::string(kKey) + "\\" + m.name);
    EXPECT_EQ(e.GetLine(), m.line) << m.name;
  }
  // The fallback covers a value of the wrong type as well as a missing one.
  EXPECT_EQ(key.GetInt("Name", 3u), 3u);
}

TEST_F(WinRegistryTest, SubKeysAreAppendedInNameOrder) {
  // Created out of order, so the sorted result below cannot come from creation order.
  for (const char* name : {"beta", "Alpha", "gamma"}) {
    WinRegistry(std::string("HKEY_LOCAL_MACHINE\\Software\\List\\") + name, false).SetString("v", "1");
  }
  // Results are added after what the list already holds; "first" must stay in front and is not
  // sorted in.
  std::vector<std::string> list{"first"};
  WinRegistry("HKEY_LOCAL_MACHINE\\Software\\List").GetSubKeys(list);
  EXPECT_EQ(list, (std::vector<std::string>{"first", "Alpha", "beta", "gamma"}));
  std::vector<std::string> none;
  WinRegistry("HKEY_LOCAL_MACHINE\\Software\\List\\Alpha").GetSubKeys(none);
  EXPECT_TRUE(none.empty());
}

TEST_F(WinRegistryTest, FailedCreateAndFailedWriteRaiseSystemException) {
  // A file where the machine hive's folder belongs: the key cannot be made.
  WriteFile("registry/HKEY_LOCAL_MACHINE", "not a folder");
  auto open = Caught<SystemException>(
      [] { WinRegistry("HKEY_LOCAL_MACHINE\\Software\\X", false).SetString("v", "1"); });
  EXPECT_EQ(open.GetMessage(), "Cannot open registry key: : HKEY_LOCAL_MACHINE\\Software\\X");
  EXPECT_EQ(open.GetLine(), 441u);

  WinRegistry key("HKEY_CURRENT_USER\\Software\\Y", false);
  key.SetString("v", "1");
  // The current user's hive lies under HKEY_USERS on disk, in a subfolder this test does not name,
  // so it searches the tree for the value file.
  const auto values = std::filesystem::path(root_) / "registry" / "HKEY_USERS";
  for (auto& entry : std::filesystem::recursive_directory_iterator(values)) {
    if (entry.path().filename() == "@values") {
      std::filesystem::remove(entry.path());
      std::filesystem::create_directory(entry.path());  // the value file cannot be replaced
    }
  }
  auto set = Caught<SystemException>([&] { key.SetString("v", "2"); });
  EXPECT_EQ(set.GetMessage(), "Failed to set registry value: HKEY_CURRENT_USER\\Software\\Y\\v");
  EXPECT_EQ(set.GetLine(), 562u);
}

TEST_F(WinRegistryTest, TextsThatDoNotConvertNeverNameTheRootOrTheDefaultValue) {
  // These two bytes are not valid UTF-8. Were a failed conversion to yield an empty string, a key
  // path would collapse to its root and a value name to the default value, which is also named by
  // an empty string. The default value is therefore set first, as a witness.
  const std::string bad = "\xff\xfe";
  WinRegistry root("HKEY_LOCAL_MACHINE\\Software", false);
  root.SetString("", "default");
  EXPECT_THROW(WinRegistry("HKEY_LOCAL_MACHINE\\" + bad, false).SetString("v", "1"),
               SystemException);
  EXPECT_THROW(root.SetString(bad, "1"), SystemException);
  EXPECT_THROW(root.SetString("v", bad), SystemException);
  // The name "v" was fine and its text was not; the refused write must not leave an empty value
  // behind.
  EXPECT_FALSE(root.HasValue("v"));
  EXPECT_EQ(root.GetString(""), "default");  // the default value is left alone

  WinRegistry unreadable("HKEY_LOCAL_MACHINE\\" + bad);
  // For a reader, a path that does not convert counts as an absent key and not as the root.
  EXPECT_FALSE(unreadable.Exists());
  EXPECT_THROW(unreadable.GetString(""), NotFoundException);
  EXPECT_FALSE(root.HasValue(bad));
  EXPECT_THROW(root.GetString(bad), NotFoundException);
  EXPECT_THROW(root.GetInt(bad), NotFoundException);
  std::vector<std::string> list;
  // Nothing follows the backslash, so this path is accepted and names the root itself. Finding
  // just "Software" there shows that the unconvertible key name created nothing.
  WinRegistry("HKEY_LOCAL_MACHINE\\").GetSubKeys(list);
  EXPECT_EQ(list, std::vector<std::string>{"Software"});
}

TEST_F(WinRegistryTest, PlantedLockLinkCreatesNothingElsewhere) {
  WinRegistry("HKEY_LOCAL_MACHINE\\Software\\Linked", false).SetString("v", "1");
  const std::filesystem::path hive = std::filesystem::path(root_) / "registry" / "HKEY_LOCAL_MACHINE";
  const std::filesystem::path target = std::filesystem::path(root_) / "planted";
  // The earlier write has made the hive's lock file, and its name must be free before a link can
  // take it.
  std::filesystem::remove(hive / "@lock");
  // The target does not exist. Opening the link with creation allowed and following it would make
  // that file, so its absence at the end shows that neither the reads nor the write did so, while
  // both still worked.
  std::filesystem::create_symlink(target, hive / "@lock");

  EXPECT_EQ(WinRegistry("HKEY_LOCAL_MACHINE\\Software\\Linked").GetString("v"), "1");
  WinRegistry("HKEY_LOCAL_MACHINE\\Software\\Linked", false).SetString("v", "2");
  EXPECT_EQ(WinRegistry("HKEY_LOCAL_MACHINE\\Software\\Linked").GetString("v"), "2");
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(WinRegistryTest, ConcurrentWritersLoseNoValue) {
  constexpr int kThreads = 8;
  constexpr int kValues = 10;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread has its own key object, so nothing in the object can order the writers; the
    // store has to. The 8 * 10 = 80 names are distinct, so a writer that put back a stale copy of
    // the key's values would leave some missing.
    writers.emplace_back([t] {
      WinRegistry key("HKEY_LOCAL_MACHINE\\Software\\Shared", false);
      for (int i = 0; i < kValues; ++i) {
        key.SetString("v" + std::to_string(t) + "_" + std::to_string(i), std::to_string(i));
      }
    });
  }
  for (auto& w : writers) w.join();
  WinRegistry key("HKEY_LOCAL_MACHINE\\Software\\Shared");
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kValues; ++i) {
      EXPECT_TRUE(key.HasValue("v" + std::to_string(t) + "_" + std::to_string(i))) << t << " " << i;
    }
  }
}

TEST_F(WinRegistryTest, ViewsShareOneStore) {
  WinRegistry("HKEY_LOCAL_MACHINE\\Software\\View", false).SetString("v", "same");
  // Each view gets a fresh object, and the value was written with no view set, so the view must
  // not change which store is read.
  for (int view : {0, 1, 2}) {
    WinRegistry key("HKEY_LOCAL_MACHINE\\Software\\View");
    key.SetView(view);
    EXPECT_EQ(key.GetString("v"), "same") << view;
  }
}

TEST_F(WinRegistryTest, CurrentUserModeNamesTheRootUnknown) {
  // The third argument turns on the current-user mode. There the message shows (UNKNOWN) in place
  // of the root's name, whereas the same kind of failure without it names HKEY_LOCAL_MACHINE.
  WinRegistry key("HKEY_LOCAL_MACHINE\\Software\\NotThere", true, true);
  const auto e = Caught<NotFoundException>([&] { key.GetString("v"); });
  EXPECT_EQ(e.GetMessage(), "Cannot open registry key: : (UNKNOWN)\\Software\\NotThere");
}

TEST_F(WinRegistryTest, CurrentUserModeReadsTheSessionUsersHive) {
  WinRegistry("HKEY_CURRENT_USER\\Software\\Vorlan\\Rpc", false).SetString("peer", "/bin/peer");
  // Without a session the process's own hive answers.
  EXPECT_EQ(WinRegistry("HKEY_CURRENT_USER\\Software\\Vorlan\\Rpc", true, true).GetString("peer"),
            "/bin/peer");
  // The session belongs to the user running the test and has this process as its leader, so
  // looking the user up through it must lead to the same hive as before.
  WriteFile("sessions/3", "UID=" + std::to_string(getuid()) + "\nACTIVE=1\nLEADER=" +
                              std::to_string(getpid()) + "\n");
  EXPECT_EQ(WinRegistry("HKEY_CURRENT_USER\\Software\\Vorlan\\Rpc", true, true).GetString("peer"),
            "/bin/peer");
}

TEST_F(WinRegistryTest, SystemAccountDoesNotStandInForAUserItCannotActAs) {
  WinRegistry("HKEY_CURRENT_USER\\Software\\Vorlan\\Rpc", false).SetString("peer", "/bin/peer");
  WriteFile("sessions/4", "UID=987654321\nACTIVE=1\n");  // a user the system cannot act as
  WinRegistry key("HKEY_CURRENT_USER\\Software\\Vorlan\\Rpc", true, true);
  // The expected result depends on the account running the test. Under SYSTEM the key must look
  // absent, so that SYSTEM's own value is not passed off as the session user's. Any other account
  // still gets its own hive.
  if (GetCurrentUserName() == "SYSTEM") {
    EXPECT_FALSE(key.Exists());
    EXPECT_THROW(key.GetString("peer"), NotFoundException);
  } else {
    EXPECT_EQ(key.GetString("peer"), "/bin/peer");  // an ordinary process's hive is the user's
  }
}

TEST_F(WinRegistryTest, StringThatGrowsBetweenQueriesIsReadAtItsNewSize) {
  const std::wstring small = L"ab";
  const std::wstring large = L"a longer value";
  // Counts the queries, so that the first one sees the short text and later ones the long text.
  // With a four-byte wchar_t, a first size query reports (2 + 1) * 4 = 12 bytes. A 12-byte buffer
  // is then refused because (14 + 1) * 4 = 60 are needed, and the reader has to grow it and ask
  // again.
  int reads = 0;
  std::wstring value;
  ASSERT_TRUE(ReadRegistryString(
      [&](uint32_t* type, uint8_t* data, uint32_t* size) -> Platform::LSTATUS {
        *type = Platform::kRegSz;
        const std::wstring& now = reads++ == 0 ? small : large;
        const uint32_t needed = static_cast<uint32_t>((now.size() + 1) * sizeof(wchar_t));
        if (data != nullptr && *size < needed) {
          *size = needed;
          return Platform::kErrorMoreData;
        }
        if (data != nullptr) std::memcpy(data, now.c_str(), needed);
        *size = needed;
        return Platform::kErrorSuccess;
      },
      &value));
  EXPECT_EQ(value, large);
}

TEST_F(WinRegistryTest, StringWithoutTerminatorOrOddSizeIsCutCleanly) {
  // Three characters and no terminator. NoNul stores all 12 bytes, at four bytes a character, and
  // reads as "abc". Odd stores 11, which hold two whole characters and three stray bytes, so it
  // reads as "ab".
  const wchar_t text[] = {L'a', L'b', L'c'};
  WriteValue(Platform::kHkeyLocalMachine, kService, L"NoNul", Platform::kRegSz, text,
             sizeof text);
  WriteValue(Platform::kHkeyLocalMachine, kService, L"Odd", Platform::kRegSz, text,
             sizeof text - 1);
  WinRegistry key(kKey);
  EXPECT_EQ(key.GetString("NoNul"), "abc");
  EXPECT_EQ(key.GetString("Odd"), "ab");
}

TEST_F(WinRegistryTest, MachineAnswersProductNameAndNetworkClassUntilStored) {
  WinRegistry product("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
  // The test has stored nothing here, yet the read must succeed: the answer is supplied by the
  // machine.
  EXPECT_FALSE(product.GetString("ProductName").empty());
  EXPECT_EQ(GetOsProductName(), product.GetString("ProductName"));

  const std::string classKey =
      "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
      "{4D36E972-E325-11CE-BFC1-08002bE10318}";
  std::vector<std::string> subKeys;
  WinRegistry(classKey).GetSubKeys(subKeys);
  // The list may be empty, in which case nothing is checked; each entry that is listed must answer
  // both values.
  for (const auto& sub : subKeys) {
    WinRegistry entry(classKey + "\\" + sub);
    EXPECT_FALSE(entry.GetString("NetCfgInstanceId").empty());
    const uint32_t characteristics = entry.GetInt("Characteristics");
    EXPECT_TRUE(characteristics == 0x84 || characteristics == 0x1) << characteristics;
  }

  WinRegistry("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", false)
      .SetString("ProductName", "Stored Product");
  // A stored value takes precedence over the machine's answer, also for callers that go through
  // GetOsProductName.
  EXPECT_EQ(GetOsProductName(), "Stored Product");
}

}  // namespace
}  // namespace Vorlan
