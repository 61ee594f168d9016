/*
 * Exercises a wrapper that loads a shared object, resolves symbols in it and frees it, then a
 * guard that runs a callable when its scope ends. The working library comes from a path fixed at
 * build time; the failing loads use a missing path and a plain text file. A separate query to the
 * dynamic loader tells whether the library is still mapped, so unloading is observed directly and
 * not inferred from the wrapper's answers.
 */
#include "foundation/system/shared_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "foundation/system/scope_guard.h"
#include "foundation/system/sleep.h"
#include "platform/os/library.h"

namespace Vorlan {
namespace {

const char kLibrary[] = VORLAN_TEST_LIBRARY;

// With RTLD_NOLOAD, dlopen gives a handle only if the library is already resident, and that handle
// adds a reference. The dlclose returns it, so the probe does not itself keep the library mapped.
bool IsLoaded(const char* path) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

using AddFn = int (*)(int, int);

TEST(SharedLibraryTest, LoadsCallsAndFreesTheLibrary) {
  {
    SharedLibrary library;
    ASSERT_TRUE(library.Load(kLibrary)) << library.GetError();
    auto add = reinterpret_cast<AddFn>(library.GetSymbol("vorlan_test_add"));
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add(2, 3), 5);
    EXPECT_EQ(library.GetSymbol("vorlan_not_exported"), nullptr);
    // The failed lookup just above leaves the error text empty.
    EXPECT_TRUE(library.GetError().empty());
    EXPECT_TRUE(IsLoaded(kLibrary));
  }
  EXPECT_FALSE(IsLoaded(kLibrary));
}

TEST(SharedLibraryTest, MissingFileGives126AndNoSymbols) {
  SharedLibrary library;
  const std::string missing =
      (std::filesystem::temp_directory_path() / "vorlan-no-such-library.dll").string();
  EXPECT_FALSE(library.Load(missing));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(library.GetError().rfind("126:", 0), 0u) << library.GetError();
  EXPECT_EQ(library.GetSymbol("vorlan_test_add"), nullptr);
}

TEST(SharedLibraryTest, FileThatIsNoLibraryGives193WithTheLoadersReason) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("vorlan-not-a-library-" + std::to_string(getpid()) + ".dll");
  // The temporary stream closes at the end of the statement, so the text is on disk before Load
  // reads it.
  std::ofstream(path) << "plain text";
  SharedLibrary library;
  EXPECT_FALSE(library.Load(path.string()));
  std::filesystem::remove(path);
  const std::string error = library.GetError();
  EXPECT_EQ(error.rfind("193:", 0), 0u) << error;
  EXPECT_NE(error.find(path.filename().string()), std::string::npos) << error;
}

TEST(SharedLibraryTest, FailedSecondLoadFreesTheFirstAndLaterSuccessKeepsTheOldError) {
  SharedLibrary library;
  ASSERT_TRUE(library.Load(kLibrary));
  EXPECT_FALSE(library.Load("/nonexistent/vorlan.dll"));
  EXPECT_FALSE(IsLoaded(kLibrary));
  EXPECT_EQ(library.GetSymbol("vorlan_test_add"), nullptr);
  const std::string error = library.GetError();
  ASSERT_TRUE(library.Load(kLibrary));
  EXPECT_EQ(library.GetError(), error);
  EXPECT_NE(library.GetSymbol("vorlan_test_add"), nullptr);
}

TEST(SharedLibraryTest, DllDirectoryIsRecorded) {
  Platform::SetDllDirectoryW(L"/opt/corvane/coreSystem");
  EXPECT_EQ(Platform::GetDllDirectory(), L"/opt/corvane/coreSystem");
  // A null directory reads back as an empty string.
  Platform::SetDllDirectoryW(nullptr);
  EXPECT_EQ(Platform::GetDllDirectory(), L"");
}

TEST(ScopeGuardTest, RunsOnNormalExitAndWhileUnwinding) {
  int runs = 0;
  { ScopeGuard guard([&] { ++runs; }); }
  EXPECT_EQ(runs, 1);
  try {
    ScopeGuard guard([&] { ++runs; });
    throw std::runtime_error("unwind");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs, 2);
  { ScopeGuard empty{std::function<void()>()}; }
  SleepSeconds(0);
}

}  // namespace
}  // namespace Vorlan
