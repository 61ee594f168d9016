/*
 * Sets up and removes the temporary platform root around each test. SetUp remembers the previous
 * variable before replacing it, and TearDown puts it back before deleting the folder.
 */
#include "platform_root_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace Vorlan {

void PlatformRootTest::SetUp() {
  const char* previous = std::getenv("VORLAN_PLATFORM_ROOT");
  hadPrevious_ = previous != nullptr;
  if (previous) previous_ = previous;
  std::string pattern = (std::filesystem::temp_directory_path() / "vorlan-system-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the path of the new folder
  // afterwards.
  ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
  root_ = pattern;
  setenv("VORLAN_PLATFORM_ROOT", root_.c_str(), 1);
}

void PlatformRootTest::TearDown() {
  if (hadPrevious_) {
    setenv("VORLAN_PLATFORM_ROOT", previous_.c_str(), 1);
  } else {
    unsetenv("VORLAN_PLATFORM_ROOT");
  }
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing during teardown.
  std::filesystem::remove_all(root_, ignored);
}

void PlatformRootTest::WriteFile(const std::string& relative, const std::string& content) const {
  const std::filesystem::path path = std::filesystem::path(root_) / relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string PlatformRootTest::ReadFile(const std::string& relative) const {
  // A missing file is not reported; it reads as an empty string.
  std::ifstream in(std::filesystem::path(root_) / relative, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace Vorlan
