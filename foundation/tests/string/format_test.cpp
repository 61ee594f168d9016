/*
 * Runs the printf-like formatter over tables that pair a format string and its arguments with the
 * exact text expected. The table rows pass their arguments as a list of `any`, so a conversion is
 * matched against the type a value holds and not just its number. The list form appends to a
 * string owned by the caller, while the shorter forms take the arguments directly and one of them
 * returns a new string. A value that does not fit its conversion shows up as [ERRFMT] in the text,
 * whereas an argument index out of range throws.
 */
#include "foundation/string/format.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "foundation/exception/framework_exception.h"

namespace Vorlan {
namespace {

struct Case {
  const char* fmt;
  std::vector<any> values;
  // Null marks the row whose expected text is built in the loop, because 4096 characters are too
  // many to spell out.
  const char* expected;
};

TEST(Format, Table) {
  // A mismatch still uses up its value: "%s|%d" with 1 and 2 prints the marker for 1 and then 2.
  // An explicit index is zero-based and does not move the running position, so "%[1]d %d" with 1
  // and 2 gives "2 1". A "*" takes its width from the list first: 5 and 42 give 42 in five
  // columns. "%?" goes by the size of the type held, so a signed char of -2 prints as 256 - 2 =
  // 254 with "u".
  const Case cases[] = {
      {"abc", {}, "abc"},
      {"%d", {}, "d"},
      {"%%", {}, "%"},
      {"%%", {any(1)}, "%"},
      {"50%", {}, "50"},
      {"%5d", {any(42)}, "   42"},
      {"%-5d|", {any(42)}, "42   |"},
      {"%+d", {any(42)}, "+42"},
      {"%05d", {any(-42)}, "-0042"},
      {"%-05d|", {any(42)}, "42   |"},
      {"%i", {any(-3)}, "-3"},
      {"%x", {any(255u)}, "ff"},
      {"%X", {any(255u)}, "FF"},
      {"%#x", {any(255u)}, "0xff"},
      {"%o", {any(255u)}, "377"},
      {"%u", {any(255u)}, "255"},
      {"%.3f", {any(3.14159)}, "3.142"},
      {"%f", {any(1.5)}, "1.500000"},
      {"%e", {any(1.5)}, "1.500000e+00"},
      {"%E", {any(1.5)}, "1.500000E+00"},
      {"%f", {any(1.5f)}, "[ERRFMT]"},
      {"%hf", {any(1.5f)}, "1.500000"},
      {"%Lf", {any(2.5L)}, "2.500000"},
      {"%#.0f", {any(2.0)}, "2."},
      {"%b", {any(true)}, "1"},
      {"%b", {any(false)}, "0"},
      {"%c", {any('A')}, "A"},
      {"%3c|", {any('A')}, "  A|"},
      {"%s", {any(std::string("text"))}, "text"},
      {"%-6s|", {any(std::string("ab"))}, "ab    |"},
      {"%s", {any(1)}, "[ERRFMT]"},
      {"%10s|", {any(1)}, "  [ERRFMT]|"},
      {"%s|%d", {any(1), any(2)}, "[ERRFMT]|2"},
      {"%z", {any(std::size_t{12})}, "12"},
      // Without a modifier an integer conversion of another type writes nothing and leaves it.
      {"%d|%u", {any(7u)}, "|7"},
      {"%d", {any(5L)}, ""},
      {"%?d", {any(static_cast<char>(-1))}, "-1"},
      {"%?x", {any(static_cast<char>(-1))}, "ff"},
      {"%?u", {any(static_cast<signed char>(-2))}, "254"},
      {"%02?X", {any(static_cast<unsigned char>(10))}, "0A"},
      {"%04?x%04?x", {any(static_cast<unsigned short>(0x0804)),
                      any(static_cast<unsigned short>(0x04b0))}, "080404b0"},
      {"%ld", {any(-5L)}, "-5"},
      {"%Ld", {any(static_cast<long long>(1) << 40)}, "1099511627776"},
      {"%hd", {any(static_cast<short>(-7))}, "-7"},
      {"%ld", {any(9)}, "9"},
      {"%lu", {any(9u)}, "9"},
      {"%?d", {any(true)}, "1"},
      {"%?d|%d", {any(std::string("x")), any(3)}, "|3"},
      {"%[1]s %[0]s", {any(std::string("a")), any(std::string("b"))}, "b a"},
      {"%[1]d %d", {any(1), any(2)}, "2 1"},
      {"%[1d", {any(1), any(2)}, "2"},
      {"%*d", {any(5), any(42)}, "   42"},
      {"%*d|%d", {any(std::string("x")), any(42)}, "[ERRFMT]d|42"},
      {"%.*f", {any(2), any(1.0)}, "1.00"},
      {"%.*f", {any(-1), any(1.0)}, "1.000000"},
      {"%.*f|%d", {any(1.5), any(7)}, "[ERRFMT]f|7"},
      // A "*" that takes the last value is not read past the list.
      {"%*d", {any(5)}, "[ERRFMT]"},
      {"%5", {any(1)}, ""},
      {"%q", {any(1)}, "q"},
  };
  for (const Case& c : cases) {
    // A fresh string for each row, since format appends and would otherwise carry the previous
    // row's text along.
    std::string result;
    format(result, c.fmt, c.values);
    EXPECT_EQ(result, c.expected) << "format: " << c.fmt;
  }
}

// Widths and precisions beyond a few thousand would overflow the stack inside the stream, run
// for ever or allocate gigabytes; they are a mismatch that takes the conversion's value.
TEST(Format, HugeWidthOrPrecisionIsAMismatch) {
  // The marker appears without padding here, unlike "%10s" in the first table. With "%*d|%d" and
  // 100000000, 1, 2 the width takes the first value, the refused conversion takes the second, and
  // 2 is left for "%d".
  const Case cases[] = {
      {"%9000000d|%d", {any(1), any(2)}, "[ERRFMT]|2"},
      {"%.7000000f|", {any(1.5)}, "[ERRFMT]|"},
      {"%.2147483647e", {any(1.5)}, "[ERRFMT]"},
      {"%2147483647s|", {any(std::string("x"))}, "[ERRFMT]|"},
      {"%99999999999999999999d", {any(1)}, "[ERRFMT]"},
      {"%*d|%d", {any(100000000), any(1), any(2)}, "[ERRFMT]|2"},
      {"%.*f", {any(100000000), any(1.0)}, "[ERRFMT]"},
      {"%9000000%", {any(1)}, "[ERRFMT]"},
      {"%9000000", {any(1)}, ""},
      // At the limit the stream still does the work.
      {"%4096d", {any(1)}, nullptr},
  };
  for (const Case& c : cases) {
    std::string result;
    format(result, c.fmt, c.values);
    if (c.expected) {
      EXPECT_EQ(result, c.expected) << "format: " << c.fmt;
    } else {
      EXPECT_EQ(result, std::string(4095, ' ') + "1") << "format: " << c.fmt;
    }
  }
  // 0.5 is exact in binary, so after the 5 the other 4095 of the 4096 requested digits must be
  // zeros.
  std::string precise;
  format(precise, "%.4096f", std::vector<any>{any(0.5)});
  EXPECT_EQ(precise, "0.5" + std::string(4095, '0'));
}

TEST(Format, AppendsAndOffersConvenienceForms) {
  std::string result = "x=";
  format(result, std::string("%d"), std::vector<any>{any(1)});
  EXPECT_EQ(result, "x=1");
  format(result, ", y=%d", 2);
  EXPECT_EQ(result, "x=1, y=2");
  // "%?x" prints the unsigned char 255 as "ff", in the width of its own type.
  EXPECT_EQ(format("%s-%d-%?x", std::string("a"), 3, static_cast<unsigned char>(255)), "a-3-ff");
  // Text given as a literal or C string is held as std::string, so "%s" takes it.
  const char* text = "c";
  EXPECT_EQ(format("%s%s", "lit", text), "litc");
  // A null C string does not turn into text, so "%s" meets a mismatch and not an empty string.
  EXPECT_EQ(format("%s", static_cast<const char*>(nullptr)), "[ERRFMT]");
}

TEST(Format, IndexOutOfRangeThrowsAndKeepsTheTextBefore) {
  // Declared outside the try block so that the text written before the throw can still be
  // examined.
  std::string result;
  try {
    format(result, "ab %d %[2]d", std::vector<any>{any(1), any(2)});
    FAIL() << "no exception";
  } catch (const InvalidArgumentException& e) {
    // The comparison covers the file and line inside the message, so a change to either fails the
    // test.
    EXPECT_STREQ(e.what(),
                 "foundation/src/string/format:433:Invalid argument exception: "
                 "Format argument index out of range: ab %d %[2]d");
  }
  EXPECT_EQ(result, "ab 1 ");
  // With an empty list even index 0 is out of range.
  EXPECT_THROW(format(result, "%[0]d", std::vector<any>{}), InvalidArgumentException);
  // An index too long for an integer must count as out of range and must not wrap round to an
  // existing argument.
  EXPECT_THROW(format(result, "%[99999999999999999999999]d", std::vector<any>{any(1)}),
               InvalidArgumentException);
}

}  // namespace
}  // namespace Vorlan
