#pragma once
// Points every platform store at a fresh temporary folder for the length of one test.
#include <gtest/gtest.h>

#include <string>

namespace Vorlan {

class PlatformRootTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes `content` to `relative` below the root, making its folders.
  void WriteFile(const std::string& relative, const std::string& content) const;
  std::string ReadFile(const std::string& relative) const;

  std::string root_;

 private:
  std::string previous_;
  bool hadPrevious_ = false;
};

}  // namespace Vorlan
