// Typed access, parsing, defaults and ${key} expansion, over a memory store.
#include "foundation/config/configuration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/config/memory_configuration.h"
#include "foundation/exception/framework_exception.h"

namespace Vorlan {
namespace {

// GoogleTest builds a new fixture object for each test, so config_ starts empty every time and
// keys set in one test cannot reach another.
class ConfigurationTest : public ::testing::Test {
 protected:
  MemoryConfiguration config_;
};

// Pins how much of a text a number getter accepts: leading blanks and a sign are fine, and reading
// stops at the first character that does not fit, so "12abc" gives 12 and "3.9" read as an int
// gives 3.
TEST_F(ConfigurationTest, NumbersParseByStreamExtraction) {
  struct Case {
    const char* text;
    std::function<double(const Configuration&)> get;
    double expected;
  };
  // The getters return different types; casting to double lets one table hold them all, and 32-bit
  // values survive the cast exactly.
  auto asInt = [](const Configuration& c) { return double(c.GetInt("k")); };
  auto asUInt = [](const Configuration& c) { return double(c.GetUInt("k")); };
  auto asInt64 = [](const Configuration& c) { return double(c.GetInt64("k")); };
  auto asDouble = [](const Configuration& c) { return c.GetDouble("k"); };
  // Hexadecimal counts only when the text begins with 0x or 0X. With a blank or a minus in front,
  // decimal reading takes the 0 and stops at the x, so " 0x1A" and "-0x10" give 0. A negative text
  // read as unsigned wraps: "-1" becomes 2^32 - 1 = 4294967295.
  const Case cases[] = {
      {"42", asInt, 42},
      {" 42", asInt, 42},
      {"+42", asInt, 42},
      {"-7", asInt, -7},
      {"12abc", asInt, 12},
      {"3.9", asInt, 3},
      {"1A", asInt, 1},
      {"0x1A", asInt, 26},
      {"0X1a", asInt, 26},
      {"0x10", asInt, 16},
      {" 0x1A", asInt, 0},
      {"-0x10", asInt, 0},
      {"-1", asUInt, 4294967295.0},
      {"-9223372036854775807", asInt64, -9223372036854775807.0},
      {"1e3", asDouble, 1000},
      {"-1.25", asDouble, -1.25},
  };
  for (const auto& c : cases) {
    config_.SetString("k", c.text);
    EXPECT_EQ(c.get(config_), c.expected) << c.text;
  }
  // Compared as integers outside the table, because 2^64 - 1 has no exact double. The wrapped "-1"
  // and the written-out maximum must give the same value.
  config_.SetString("k", "-1");
  EXPECT_EQ(config_.GetUInt64("k"), std::numeric_limits<uint64_t>::max());
  config_.SetString("k", "18446744073709551615");
  EXPECT_EQ(config_.GetUInt64("k"), std::numeric_limits<uint64_t>::max());
}

TEST_F(ConfigurationTest, NonNumbersAndOutOfRangeRaiseSyntaxError) {
  struct Case {
    const char* text;
    std::function<void(const Configuration&)> get;
    const char* message;
  };
  auto asInt = [](const Configuration& c) { c.GetInt("k"); };
  // The message repeats the text as stored, blanks included, but an empty text drops the colon as
  // well. The range cases sit just past the limits: 2147483648 is 2^31, one more than an int
  // holds, and 0xFFFFFFFF must raise rather than wrap to -1.
  const Case cases[] = {
      {"abc", asInt, "Not a number: abc"},
      {"", asInt, "Not a number"},
      {"-", asInt, "Not a number: -"},
      {"   ", asInt, "Not a number:    "},
      {"2147483648", asInt, "Not a number: 2147483648"},
      {"4294967295", asInt, "Not a number: 4294967295"},
      {"0xFFFFFFFF", asInt, "Not a number: 0xFFFFFFFF"},
      {"4294967296", [](const Configuration& c) { c.GetUInt("k"); }, "Not a number: 4294967296"},
      {"9223372036854775808", [](const Configuration& c) { c.GetInt64("k"); },
       "Not a number: 9223372036854775808"},
      {"x", [](const Configuration& c) { c.GetDouble("k"); }, "Not a number: x"},
  };
  for (const auto& c : cases) {
    config_.SetString("k", c.text);
    try {
      // Reaching the next statement means that nothing was thrown. An exception of another type is
      // not caught here and fails the test by itself.
      c.get(config_);
      ADD_FAILURE() << "no exception for \"" << c.text << "\"";
    } catch (const SyntaxException& e) {
      EXPECT_EQ(e.GetMessage(), c.message);
    }
  }
}

TEST_F(ConfigurationTest, BooleansReadDigitsAndWordsInAnyCase) {
  struct Case {
    const char* text;
    bool expected;
  };
  // Text made of digits is true when its number is not zero, so "007" and "10" are true and "000"
  // is false. Words match in any case.
  const Case cases[] = {{"YES", true},  {"On", true},  {"true", true},  {"1", true},
                        {"007", true},  {"10", true},  {"0", false},    {"000", false},
                        {"off", false}, {"No", false}, {"FALSE", false}};
  for (const auto& c : cases) {
    config_.SetString("k", c.text);
    EXPECT_EQ(config_.GetBool("k"), c.expected) << c.text;
  }
  // Blanks are not trimmed for booleans, unlike for numbers, and a sign or a decimal point means
  // the text is no longer plain digits.
  for (const char* bad : {"", " yes", "yes ", "-1", "1.0", "maybe"}) {
    config_.SetString("k", bad);
    try {
      config_.GetBool("k");
      ADD_FAILURE() << "no exception for \"" << bad << "\"";
    } catch (const SyntaxException& e) {
      // The expected message follows the same pattern as for numbers: "maybe" gives "Cannot
      // convert to boolean: maybe", and the empty text gives the sentence without a colon.
      EXPECT_EQ(e.GetMessage(), std::string("Cannot convert to boolean") +
                                    (*bad ? std::string(": ") + bad : std::string()));
    }
  }
}

TEST_F(ConfigurationTest, LongDigitTextIsOutOfRangeAlsoWithADefault) {
  // Eleven digits pass as digit text but exceed 32 bits (4294967295 at most). The failure is
  // std::out_of_range and not a SyntaxException, so the getter with a default lets it through too.
  config_.SetString("k", "99999999999");
  EXPECT_THROW(config_.GetBool("k"), std::out_of_range);
  EXPECT_THROW(config_.GetBool("k", true), std::out_of_range);
}

// A store whose primitive read of "foreign" throws something that is no std::exception.
class ForeignFailureConfiguration : public MemoryConfiguration {
 public:
  bool GetRaw(const std::string& key, std::string& value) const override {
    // An int matches no handler for std::exception or a framework exception, so it escapes unless
    // a getter catches everything.
    if (key == "foreign") throw 42;
    return MemoryConfiguration::GetRaw(key, value);
  }
};

// Every getter with a default against every kind of failure: the default, or what passes.
TEST(ConfigurationDefaults, EachGetterAbsorbsExactlyItsKindsOfFailure) {
  // Runs eight getters against five keys, 40 calls in all. A change to what one getter catches
  // shows up as a single cell of the table below.
  ForeignFailureConfiguration config;
  config.SetString("bad", "abc");                    // SyntaxException from every number parser
  config.SetString("self", "${self}");               // CircularReferenceException
  config.SetString("long", "99999999999999999999");  // out of every integer range
  // kDefault and kValue are the two ways to return: the getter gave its default, or something
  // else. The other three name the exception that must come through.
  enum Outcome { kDefault, kValue, kCircular, kOutOfRange, kForeign };
  // Each getter says whether it gave its default.
  using Get = std::function<bool(const Configuration&, const std::string&)>;
  const std::pair<const char*, Get> getters[] = {
      {"GetInt", [](const Configuration& c, const std::string& k) { return c.GetInt(k, 5) == 5; }},
      {"GetUInt", [](const Configuration& c, const std::string& k) { return c.GetUInt(k, 5u) == 5u; }},
      {"GetInt64", [](const Configuration& c, const std::string& k) { return c.GetInt64(k, 5) == 5; }},
      {"GetUInt64",
       [](const Configuration& c, const std::string& k) { return c.GetUInt64(k, 5u) == 5u; }},
      {"GetDouble",
       [](const Configuration& c, const std::string& k) { return c.GetDouble(k, 0.5) == 0.5; }},
      {"GetBool", [](const Configuration& c, const std::string& k) {
         // A stored boolean always equals one of the two possible defaults, so one call could not
         // tell them apart. Asking with both can: a stored "yes" gives true and then true again,
         // which makes this expression false.
         return c.GetBool(k, true) && !c.GetBool(k, false);
       }},
      {"GetString",
       [](const Configuration& c, const std::string& k) { return c.GetString(k, "d") == "d"; }},
      {"GetRawString",
       [](const Configuration& c, const std::string& k) { return c.GetRawString(k, "d") == "d"; }},
  };
  const char* keys[] = {"missing", "bad", "self", "long", "foreign"};
  // Rows in the order of `getters`, columns in the order of `keys`.
  const Outcome expected[][5] = {
      {kDefault, kDefault, kDefault, kDefault, kForeign},      // GetInt
      {kDefault, kDefault, kDefault, kDefault, kForeign},      // GetUInt
      {kDefault, kDefault, kDefault, kDefault, kForeign},      // GetInt64
      {kDefault, kDefault, kDefault, kDefault, kForeign},      // GetUInt64
      {kDefault, kDefault, kDefault, kValue, kForeign},        // GetDouble: 1e20 is a double
      {kDefault, kDefault, kCircular, kOutOfRange, kForeign},  // GetBool
      {kDefault, kValue, kCircular, kValue, kForeign},         // GetString
      {kDefault, kValue, kValue, kValue, kForeign},            // GetRawString: nothing expanded
  };
  for (size_t g = 0; g < std::size(getters); ++g) {
    for (size_t k = 0; k < std::size(keys); ++k) {
      // The loops share the same assertion lines, so the trace is what names the getter and key of
      // a failing cell.
      SCOPED_TRACE(std::string(getters[g].first) + " of \"" + keys[k] + "\"");
      const auto call = [&] { return getters[g].second(config, keys[k]); };
      switch (expected[g][k]) {
        case kDefault: EXPECT_TRUE(call()); break;
        case kValue: EXPECT_FALSE(call()); break;
        case kCircular: EXPECT_THROW(call(), CircularReferenceException); break;
        case kOutOfRange: EXPECT_THROW(call(), std::out_of_range); break;
        case kForeign: EXPECT_THROW(call(), int); break;
      }
    }
  }
}

// A missing key is an error for a scalar read but an empty result for a list read. The exception's
// message is the bare key, with no text around it.
TEST_F(ConfigurationTest, MissingKeyRaisesNotFoundWithKeyAndListsAreEmpty) {
  const std::function<void()> getters[] = {
      [&] { config_.GetInt("no.such"); },    [&] { config_.GetUInt("no.such"); },
      [&] { config_.GetInt64("no.such"); },  [&] { config_.GetUInt64("no.such"); },
      [&] { config_.GetDouble("no.such"); }, [&] { config_.GetBool("no.such"); },
      [&] { config_.GetString("no.such"); }, [&] { config_.GetRawString("no.such"); },
  };
  for (const auto& get : getters) {
    try {
      get();
      ADD_FAILURE() << "no exception";
    } catch (const NotFoundException& e) {
      EXPECT_EQ(e.GetMessage(), "no.such");
    }
  }
  EXPECT_TRUE(config_.GetIntArray("no.such").empty());
  EXPECT_TRUE(config_.GetStringArray("no.such").empty());
  EXPECT_FALSE(config_.Has("no.such"));
}

TEST_F(ConfigurationTest, KeyWithEmptyListExistsButHasNoScalar) {
  // An empty list is a stored value, so Has reports the key, yet there is no first element for a
  // scalar read to use. Such a read behaves as if the key were missing and takes the default.
  config_.SetStringArray("e", {});
  EXPECT_TRUE(config_.Has("e"));
  EXPECT_THROW(config_.GetString("e"), NotFoundException);
  EXPECT_EQ(config_.GetString("e", "dflt"), "dflt");
  EXPECT_TRUE(config_.GetStringArray("e").empty());
}

TEST_F(ConfigurationTest, DefaultsAbsorbOnlyTheirKindsOfFailure) {
  config_.SetString("bad", "abc");
  config_.SetString("self", "${self}");
  config_.SetString("maybe", "maybe");
  EXPECT_EQ(config_.GetInt("bad", 5), 5);
  EXPECT_EQ(config_.GetUInt("missing", 6u), 6u);
  // Number getters swallow a circular reference and return the default, whereas GetBool and
  // GetString further down let the same failure through. The raw read does not expand at all, so
  // for it the value is plain text.
  EXPECT_EQ(config_.GetInt64("self", 7), 7);
  EXPECT_EQ(config_.GetUInt64("bad", 8u), 8u);
  EXPECT_EQ(config_.GetDouble("self", 1.5), 1.5);
  EXPECT_EQ(config_.GetInt("self", 5), 5);
  EXPECT_TRUE(config_.GetBool("maybe", true));
  EXPECT_FALSE(config_.GetBool("missing", false));
  EXPECT_THROW(config_.GetBool("self", true), CircularReferenceException);
  EXPECT_THROW(config_.GetString("self", "d"), CircularReferenceException);
  EXPECT_EQ(config_.GetString("missing", "${bad}"), "${bad}");  // defaults are not expanded
  EXPECT_EQ(config_.GetRawString("self", "d"), "${self}");
  EXPECT_EQ(config_.GetRawString("missing", "d"), "d");
}

TEST_F(ConfigurationTest, WritersProduceTheirTextForms) {
  config_.SetBool("b", true);
  EXPECT_EQ(config_.GetRawString("b"), "yes");
  config_.SetBool("b", false);
  EXPECT_EQ(config_.GetRawString("b"), "no");
  // The two boolean forms differ: a scalar is written as "yes" or "no", list elements as "1" or
  // "0". The boolean reader takes both, so the list reads back as it was set.
  config_.SetBoolArray("ba", {true, false});
  config_.AddBool("ba", false);
  std::vector<std::string> raw;
  ASSERT_TRUE(config_.GetRawArray("ba", raw));
  EXPECT_EQ(raw, (std::vector<std::string>{"1", "0", "0"}));
  EXPECT_EQ(config_.GetBoolArray("ba"), (std::vector<bool>{true, false, false}));

  config_.SetDouble("d", 0.1);
  EXPECT_EQ(config_.GetRawString("d"), "0.100000");
  // Doubles are written in fixed notation with six decimals, so anything that rounds below
  // 0.000001 is stored as zero: 1e-7 does not survive a write and a read.
  config_.SetDouble("d", 1e-7);
  EXPECT_EQ(config_.GetRawString("d"), "0.000000");
  config_.SetInt("i", -5);
  EXPECT_EQ(config_.GetRawString("i"), "-5");
  config_.SetUInt64("u", std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(config_.GetRawString("u"), "18446744073709551615");
  config_.SetInt64Array("l", {-1, 2});
  // Elements are kept as text, so an unsigned value can be appended to a signed list and the whole
  // read back as int64.
  config_.AddUInt("l", 3);
  EXPECT_EQ(config_.GetInt64Array("l"), (std::vector<int64_t>{-1, 2, 3}));
  config_.SetString("s", "${x}");
  EXPECT_EQ(config_.GetRawString("s"), "${x}");
}

TEST_F(ConfigurationTest, ScalarReadsUseTheFirstElementAndListsFailWhole) {
  config_.SetStringArray("n", {"1", "2"});
  EXPECT_EQ(config_.GetInt("n"), 1);
  EXPECT_EQ(config_.GetIntArray("n"), (std::vector<int>{1, 2}));
  // One bad element fails the whole list read; no partial list with 1 and 3 comes back. The
  // message names the element and not the key.
  config_.SetStringArray("n", {"1", "x", "3"});
  try {
    config_.GetIntArray("n");
    ADD_FAILURE() << "no exception";
  } catch (const SyntaxException& e) {
    EXPECT_EQ(e.GetMessage(), "Not a number: x");
  }
}

TEST_F(ConfigurationTest, ReferencesExpandOnRead) {
  config_.SetString("a", "${b}");
  config_.SetString("b", "x${c}y");
  config_.SetString("c", "1");
  config_.SetStringArray("list", {"${c}", "${a}"});
  // The expansion is nested: "a" gives "${b}", that gives "x${c}y", and "c" fills in the 1. The
  // stored text stays unexpanded, as the raw read shows.
  EXPECT_EQ(config_.GetString("a"), "x1y");
  EXPECT_EQ(config_.GetRawString("a"), "${b}");
  EXPECT_EQ(config_.GetStringArray("list"), (std::vector<std::string>{"1", "x1y"}));
  EXPECT_EQ(config_.GetInt("c"), 1);
  struct Case {
    const char* text;
    const char* expanded;
  };
  // A reference to an unknown key stays as written, and a dollar sign without a brace is ordinary
  // text, so "$${c}" keeps its first dollar and gives "$1". A name runs to the first closing
  // brace; when there is none, the rest is the name and the output gains a brace, so "${zz"
  // becomes "${zz}".
  const Case cases[] = {
      {"${a}-${zz}", "x1y-${zz}"},
      {"${zz", "${zz}"},
      {"$", "$"},
      {"a$", "a$"},
      {"$x", "$x"},
      {"$$", "$$"},
      {"$${c}", "$1"},
      {"${a${c}}", "${a${c}}"},  // the name is "a${c"
      {"${}", "${}"},
  };
  for (const auto& c : cases) EXPECT_EQ(config_.Expand(c.text), c.expanded) << c.text;
}

TEST_F(ConfigurationTest, NineReferencesResolveAndATenthRaises) {
  // Sets k0 to "${k1}" and so on up to k8, which names k9: nine references in a row, the longest
  // chain that still resolves.
  for (int i = 0; i < 9; ++i) {
    config_.SetString("k" + std::to_string(i), "${k" + std::to_string(i + 1) + "}");
  }
  config_.SetString("k9", "end");
  EXPECT_EQ(config_.GetString("k0"), "end");

  // Pointing k9 at k10 makes the chain ten references long. It raises although it contains no
  // cycle, since the limit counts depth and does not look for repeats.
  config_.SetString("k9", "${k10}");
  config_.SetString("k10", "end");
  try {
    config_.GetString("k0");
    ADD_FAILURE() << "no exception";
  } catch (const CircularReferenceException& e) {
    EXPECT_EQ(e.GetMessage(), "Too many property references encountered");
  }
  config_.SetString("self", "${self}");
  EXPECT_THROW(config_.GetString("self"), CircularReferenceException);
}

// Within the depth limit, ten short keys that each name the next ten times would expand to
// 10^9 bytes (or 10^9 look-ups of empty values); the expansion stops with the depth limit's error.
TEST_F(ConfigurationTest, FanOutOfReferencesIsBoundedLikeDepth) {
  struct Case {
    const char* title;
    const char* last;  // the value of k9
  };
  // The two rows defeat different shortcuts. In the first the result keeps growing, so a limit on
  // its length would stop it; in the second the leaves add no bytes, so only a limit on the work
  // done can end the expansion.
  const Case cases[] = {{"growing", "${k10}${k10}${k10}${k10}${k10}${k10}${k10}${k10}${k10}${k10}"},
                        {"empty leaves", ""}};
  for (const auto& c : cases) {
    std::string tenfold;
    for (int i = 0; i < 9; ++i) {
      tenfold.clear();
      for (int n = 0; n < 10; ++n) tenfold += "${k" + std::to_string(i + 1) + "}";
      config_.SetString("k" + std::to_string(i), tenfold);
    }
    config_.SetString("k9", c.last);
    try {
      config_.GetString("k0");
      ADD_FAILURE() << c.title << ": no exception";
    } catch (const CircularReferenceException& e) {
      EXPECT_EQ(e.GetMessage(), "Too many property references encountered") << c.title;
    }
    // A default changes nothing for GetString, while GetInt turns the same error into its default,
    // as it does for a simple cycle.
    EXPECT_THROW(config_.GetString("k0", "d"), CircularReferenceException) << c.title;
    EXPECT_EQ(config_.GetInt("k0", 7), 7) << c.title;
  }

  // Ordinary large values and many plain references still expand.
  const std::string big(2 << 20, 'x');
  // Guards the other side of the limit: two references to a 2 MiB value must still give 4 MiB, and
  // a thousand references side by side must all resolve, because breadth at one level is not
  // depth.
  config_.SetString("big", big);
  config_.SetString("twice", "${big}${big}");
  EXPECT_EQ(config_.GetString("twice"), big + big);
  std::string many;
  for (int n = 0; n < 1000; ++n) many += "${c}";
  config_.SetString("c", "1");
  EXPECT_EQ(config_.Expand(many), std::string(1000, '1'));
}

TEST_F(ConfigurationTest, KeysListDirectChildrenAndRemoveTakesTheSubtree) {
  config_.SetString("a.x", "1");
  config_.SetString("a.y.z", "2");
  config_.SetString("b", "3");
  // The stale entry proves that Keys replaces the contents of the vector instead of appending to
  // them.
  std::vector<std::string> out{"stale"};
  config_.Keys("a", out);
  // "y" is listed although only "a.y.z" was set: a child exists as soon as a key lies beneath it,
  // and only the next segment is returned.
  EXPECT_EQ(out, (std::vector<std::string>{"x", "y"}));
  config_.Keys(out);
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b"}));
  config_.Remove("a");
  config_.Keys(out);
  EXPECT_EQ(out, (std::vector<std::string>{"b"}));
}

}  // namespace
}  // namespace Vorlan
