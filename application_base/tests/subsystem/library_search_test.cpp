// What both library loaders share: which files below a folder are taken, in which order, which
// are refused as untrusted, and the dependency order of the loaded objects.
#include "application_base/subsystem/library_search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace fs = std::filesystem;

namespace Vorlan {
namespace {

using Names = std::vector<std::string>;

// Gives each test its own new directory under /tmp, filled through Touch and removed in TearDown.
// The files hold just one letter, which is enough because Find lists libraries without loading
// them.
class LibrarySearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/library_search_test.XXXXXX";
    root_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(root_); }
  void Touch(const std::string& relative) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << "x";
  }
  // The stems found, in walk order; untrusted ones go to `refused` instead.
  Names Stems(const std::string& suffix, Names* refused = nullptr) {
    Names stems;
    for (const auto& entry : LibrarySearch::Find(root_.string(), suffix)) {
      if (entry.trusted) {
        stems.push_back(entry.stem);
      } else if (refused) {
        refused->push_back(entry.stem);
      }
    }
    return stems;
  }

  fs::path root_;
};

// One file exists per case, so the number of stems is 1 or 0. The file ".dll" matches because its
// empty stem ends with the empty suffix.
TEST_F(LibrarySearchTest, MatchingRules) {
  struct Case {
    const char* file;
    const char* suffix;
    bool matches;
  } cases[] = {
      {"a_vsystem.dll", "_vsystem", true},   {"a_vsystem.DLL", "_vsystem", true},
      {"a_vsystem.Dll", "_vsystem", true},   {"a_VSYSTEM.dll", "_vsystem", false},
      {"a_vsystem.so", "_vsystem", false},   {"a_vsystem.dll.bak", "_vsystem", false},
      {"anything.dll", "", true},            {".dll", "", true},
      {"a_vsystem", "_vsystem", false},      {"x.y_vsystem.dll", "_vsystem", true},
  };
  for (const auto& c : cases) {
    // Starts from an empty root, as a file left by the previous case would change the count.
    fs::remove_all(root_);
    fs::create_directories(root_);
    Touch(c.file);
    EXPECT_EQ(Stems(c.suffix).size(), c.matches ? 1u : 0u) << c.file << " / " << c.suffix;
  }
}

// Ignoring case, the root sorts as A, a_vsystem.dll, b_vsystem.dll, z_vsystem.dll. Folder A is
// walked to the bottom before the next entry, so c and d come first. The folder z_vsystem.dll is
// listed because its name matches and then entered, which puts e last.
TEST_F(LibrarySearchTest, WalksDepthFirstInNameOrderAndTriesMatchingFolders) {
  Touch("b_vsystem.dll");
  Touch("A/c_vsystem.dll");
  Touch("A/deep/d_vsystem.dll");
  Touch("a_vsystem.dll");
  fs::create_directories(root_ / "z_vsystem.dll");
  Touch("z_vsystem.dll/e_vsystem.dll");
  EXPECT_EQ(Stems("_vsystem"), (Names{"c_vsystem", "d_vsystem", "a_vsystem", "b_vsystem",
                                      "z_vsystem", "e_vsystem"}));
}

TEST_F(LibrarySearchTest, AMissingFolderGivesNothing) {
  EXPECT_TRUE(LibrarySearch::Find((root_ / "missing").string(), "").empty());
}

// Covers three grounds for refusal: a folder that others can write to (0777), which counts against
// the file inside it, a file that others can write to (0646), and a file that belongs to another
// user.
TEST_F(LibrarySearchTest, FilesOthersCouldChangeAreRefused) {
  Touch("ok/good_vsystem.dll");
  Touch("open/bad_vsystem.dll");
  Touch("ok/writable_vsystem.dll");
  Touch("ok/foreign_vsystem.dll");
  ::chmod((root_ / "open").c_str(), 0777);
  ::chmod((root_ / "ok" / "writable_vsystem.dll").c_str(), 0646);
  const bool canChown = ::chown((root_ / "ok" / "foreign_vsystem.dll").c_str(), 65534, 65534) == 0;
  // Only root can give a file to another owner: for any other user that file stays its own.
  const Names loaded = canChown ? Names{"good_vsystem"} : Names{"foreign_vsystem", "good_vsystem"};
  Names refused;
  EXPECT_EQ(Stems("_vsystem", &refused), loaded);
  Names expected{"bad_vsystem", "writable_vsystem"};
  if (canChown) expected.insert(expected.begin(), "foreign_vsystem");
  // The walk visits "ok" before "open" and so meets writable before bad; sorting both lists
  // compares their contents alone.
  std::sort(refused.begin(), refused.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(refused, expected);
}

// Each case gives the load order, the declared dependencies and the resulting order. With Z, Y, X
// the pair Y, X is swapped first; Z is then compared with X, on which it declares nothing, and
// goes out ahead of both, so it stays before the Y it depends on. A cycle or an unknown dependency
// leaves the load order as it was.
TEST(DependencyMergeSort, OrdersOnlyThePairsTheMergeCompares) {
  struct Case {
    Names loaded;
    std::map<std::string, std::set<std::string>> dependencies;
    Names expected;
  } cases[] = {
      {{"Y", "X"}, {{"Y", {"X"}}}, {"X", "Y"}},
      {{"Z", "Y", "X"}, {{"Z", {"Y"}}, {"Y", {"X"}}}, {"Z", "X", "Y"}},
      {{"A", "B"}, {{"A", {"B"}}, {"B", {"A"}}}, {"A", "B"}},
      {{"A", "B", "C"}, {{"A", {"unknown"}}}, {"A", "B", "C"}},
      // C wants A, but the merge never compares the two.
      {{"C", "B", "D", "A"}, {{"C", {"A"}}}, {"C", "B", "D", "A"}},
      {{"B", "A", "D", "C"}, {{"B", {"A"}}, {"D", {"C"}}}, {"A", "B", "C", "D"}},
      {{}, {}, {}},
  };
  // Not const, because operator[] in the comparison inserts an empty set for a name without
  // dependencies.
  for (auto& c : cases) {
    std::list<std::string> items(c.loaded.begin(), c.loaded.end());
    LibrarySearch::DependencyMergeSort(items, [&c](const std::string& x, const std::string& y) {
      // x goes first only if y needs x and x does not need y; the second condition makes a cycle
      // count as no order either way.
      return c.dependencies[y].count(x) != 0 && c.dependencies[x].count(y) == 0;
    });
    EXPECT_EQ(Names(items.begin(), items.end()), c.expected);
  }
}

}  // namespace
}  // namespace Vorlan
