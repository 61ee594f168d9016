#include "foundation/string/any.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Vorlan {
namespace {

TEST(Any, CastsOnlyToTheExactHeldType) {
  const any i(1);
  EXPECT_EQ(any_cast<int>(i), 1);
  EXPECT_THROW(any_cast<long>(i), bad_any_cast);
  EXPECT_THROW(any_cast<unsigned>(i), bad_any_cast);
  EXPECT_THROW(any_cast<short>(i), bad_any_cast);
  EXPECT_EQ(any_cast<long>(&i), nullptr);
  // int64_t and long long are distinct types here; payloads must keep their exact type.
  const any wide(int64_t{5});
  EXPECT_EQ(any_cast<int64_t>(wide), 5);
  EXPECT_THROW(any_cast<long long>(wide), bad_any_cast);
  const any c('a');
  EXPECT_THROW(any_cast<signed char>(c), bad_any_cast);
  EXPECT_THROW(any_cast<unsigned char>(c), bad_any_cast);
  const any empty;
  EXPECT_EQ(empty.type(), typeid(void));
  EXPECT_THROW(any_cast<int>(empty), bad_any_cast);
  EXPECT_EQ(any_cast<int>(&empty), nullptr);
  EXPECT_EQ(any_cast<int>(static_cast<const any*>(nullptr)), nullptr);
  try {
    any_cast<double>(i);
    FAIL();
  } catch (const std::bad_cast& e) {
    EXPECT_STREQ(e.what(), "bad any cast");
  }
}

TEST(Any, CopyMoveAssignKeepValues) {
  const std::string text(100, 'x');
  any a(text);
  any copy(a);
  EXPECT_EQ(any_cast<std::string>(copy), text);
  EXPECT_EQ(any_cast<std::string>(a), text);
  any moved(std::move(a));
  EXPECT_EQ(a.type(), typeid(void));
  EXPECT_EQ(any_cast<std::string>(moved), text);

  any target(42);
  target = moved;
  EXPECT_EQ(any_cast<std::string>(target), text);
  target = any(7);
  EXPECT_EQ(any_cast<int>(target), 7);
  const any& alias = target;
  target = alias;  // self-assignment keeps the value
  EXPECT_EQ(any_cast<int>(target), 7);
  any source(std::vector<int>{1, 2});
  target = std::move(source);
  EXPECT_EQ(source.type(), typeid(void));
  EXPECT_EQ(any_cast<std::vector<int>>(target).size(), 2u);
  // A character array is held as a pointer to its text.
  EXPECT_EQ(any("abc").type(), typeid(const char*));
}

TEST(Any, Swap) {
  any number(1);
  any text(std::string("s"));
  number.swap(text);
  EXPECT_EQ(any_cast<std::string>(number), "s");
  EXPECT_EQ(any_cast<int>(text), 1);
  any other(2);
  text.swap(other);
  EXPECT_EQ(any_cast<int>(text), 2);
  EXPECT_EQ(any_cast<int>(other), 1);
  any empty;
  swap(empty, other);
  EXPECT_EQ(any_cast<int>(empty), 1);
  EXPECT_EQ(other.type(), typeid(void));
  // An inline type without assignment swaps through move construction.
  int a = 1, b = 2;
  any fa([&a] { return a; });
  any fb([&b] { return b; });
  fa.swap(fb);
}

// Counts live copies, so a leak or a double destruction shows.
struct Tracked {
  explicit Tracked(int* counter) : live(counter) { ++*live; }
  Tracked(const Tracked& other) : live(other.live) { ++*live; }
  ~Tracked() { --*live; }
  int* live;
  char padding[32] = {};
};

TEST(Any, DestroysEveryValueOnce) {
  int live = 0;
  {
    any a{Tracked(&live)};
    any b(a);
    any c(std::move(b));
    any d(1);
    d = c;
    d.swap(a);
    a = any();
    EXPECT_EQ(live, 2);
  }
  EXPECT_EQ(live, 0);

  // A shared_ptr is held inline: copies share one count and the last one frees it.
  auto shared = std::make_shared<int>(3);
  {
    any a(shared);
    any b(a);
    EXPECT_EQ(shared.use_count(), 3);
    EXPECT_EQ(*any_cast<std::shared_ptr<int>>(b), 3);
  }
  EXPECT_EQ(shared.use_count(), 1);
}

}  // namespace
}  // namespace Vorlan
