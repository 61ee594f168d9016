/*
 * Checks that a version prints its four parts as plain decimals joined by dots, from all zeros up
 * to the largest 32-bit value, and that copying, moving and assignment keep them.
 */
#include "foundation/version.h"

#include <gtest/gtest.h>

#include <utility>

namespace Vorlan {
namespace {

TEST(VersionTest, PrintsFourDecimalParts) {
  EXPECT_EQ(Version().ToString(), "0.0.0.0");
  EXPECT_EQ(Version(1, 3, 4, 741).ToString(), "1.3.4.741");
  EXPECT_EQ(Version(4294967295u, 0, 10, 4294967295u).ToString(), "4294967295.0.10.4294967295");
}

TEST(VersionTest, CopiesAndMovesKeepTheParts) {
  Version original(1, 2, 3, 4);
  Version copy = original;
  Version moved = std::move(original);
  EXPECT_EQ(copy.ToString(), "1.2.3.4");
  EXPECT_EQ(moved.ToString(), "1.2.3.4");
  copy = Version();
  EXPECT_EQ(copy.ToString(), "0.0.0.0");
}

}  // namespace
}  // namespace Vorlan
