#pragma once
// A fresh folder per test, removed afterwards, and whole-file helpers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace Vorlan {

using Entries = std::map<std::string, std::vector<std::string>>;

class ConfigTestFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device seed;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_ = std::filesystem::temp_directory_path() /
              ("vorlan-config-" + std::string(info->name()) + "-" + std::to_string(seed()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  std::string PathOf(const std::string& name) const { return (folder_ / name).string(); }

  static void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  size_t FileCount() const {
    size_t count = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(folder_);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file()) ++count;
    }
    return count;
  }

  // Loads the text from the file `name`, expects the entries, changes the key "z" through the
  // configuration and expects the file to read back as those entries and "z".
  template <typename Kind>
  void ExpectLoadedAndSaved(const std::string& name, const std::string& text,
                            const Entries& expected, const std::string& title) {
    const std::string path = PathOf(name);
    WriteFile(path, text);
    Kind config(path, false);
    EXPECT_EQ(config.Snapshot(), expected) << title;
    config.SetString("z", "1");
    Entries saved = expected;
    saved["z"] = {"1"};
    EXPECT_EQ(Kind(path, false).Snapshot(), saved)
        << title << "\n" << ReadFile(path).substr(0, 400);
  }

  std::filesystem::path folder_;
};

// The entries that a file configuration of the kind reads from the text.
template <typename Kind>
Entries ParseAs(const std::string& text) {
  Kind config("", true);
  std::istringstream in(text);
  config.Load(in);
  return config.Snapshot();
}

}  // namespace Vorlan
