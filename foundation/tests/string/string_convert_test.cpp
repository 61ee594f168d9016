/*
 * Pins down the conversions between UTF-8 and wide strings, the code-page conversions and a few
 * small string helpers. Invalid input to a conversion yields an empty result for the whole text,
 * without the part that was still good. The code-page functions return valid UTF-8 unchanged, so
 * they act as a check and not as a translation.
 */
#include "foundation/string/string_convert.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace Vorlan {
namespace {

TEST(Utf8Wide, Conversions) {
  EXPECT_EQ(Utf8ToWide(""), L"");
  EXPECT_EQ(Utf8ToWide("\x80"), L"");          // stray continuation byte
  EXPECT_EQ(Utf8ToWide("ab\xE4\xB8"), L"");     // truncated sequence
  EXPECT_EQ(Utf8ToWide("hello"), L"hello");
  EXPECT_EQ(Utf8ToWide("\xE7\x9B\xB4\xE6\x92\xAD"), L"\u76F4\u64AD");
  EXPECT_EQ(WideToUtf8(L"\u76F4\u64AD"), "\xE7\x9B\xB4\xE6\x92\xAD");
  EXPECT_EQ(WideToUtf8(L"\u00E9"), "\xC3\xA9");
  // wchar_t has 32 bits on Linux, so one unit holds U+1F600, which takes four bytes in UTF-8.
  EXPECT_EQ(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0x1F600))), "\xF0\x9F\x98\x80");
}

// Surrogates have no UTF-8 form: both directions refuse them, the code-page check too.
TEST(Utf8Wide, SurrogatesAreInvalid) {
  // The second literal is split because "\xBF" directly followed by b would read b as another hex
  // digit. The third encodes the two halves of a surrogate pair separately, three bytes each.
  const char* encoded[] = {"\xED\xA0\x80", ("a\xED\xBF\xBF" "b"), "\xED\xA0\xBD\xED\xB8\x80"};
  for (const char* text : encoded) {
    EXPECT_EQ(Utf8ToWide(text), L"") << text;
    EXPECT_EQ(MultiByteToUtf8(text), "") << text;
    EXPECT_EQ(Utf8ToMultiByte(text), "") << text;
  }
  // The first and last values of both surrogate halves. The leading 'a' shows that a valid start
  // is dropped too.
  for (uint32_t unit : {0xD800u, 0xDBFFu, 0xDC00u, 0xDFFFu}) {
    EXPECT_EQ(WideToUtf8(std::wstring{L'a', static_cast<wchar_t>(unit)}), "") << unit;
  }
  // The neighbours stay valid.
  EXPECT_EQ(Utf8ToWide("\xED\x9F\xBF"), std::wstring(1, static_cast<wchar_t>(0xD7FF)));
  EXPECT_EQ(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xE000))), "\xEE\x80\x80");
}

TEST(CodePage, IsValidatedUtf8) {
  EXPECT_EQ(MultiByteToUtf8("abc"), "abc");
  EXPECT_EQ(MultiByteToUtf8("\xE7\x9B\xB4"), "\xE7\x9B\xB4");
  EXPECT_EQ(MultiByteToUtf8("\xFF\xFE"), "");
  EXPECT_EQ(Utf8ToMultiByte("log"), "log");
  EXPECT_EQ(Utf8ToMultiByte("a\x80"), "");
}

TEST(StringHelpers, EndsWithStartsWithDigits) {
  EXPECT_TRUE(EndsWith("abc", ""));
  EXPECT_TRUE(EndsWith("abc", "abc"));
  EXPECT_TRUE(EndsWith("Crash_vsystem", "_vsystem"));
  EXPECT_FALSE(EndsWith("abc", "xabc"));
  EXPECT_FALSE(EndsWith("Crash_VSYSTEM", "_vsystem"));
  EXPECT_TRUE(StartsWithW(L"Global\\x", L""));
  EXPECT_TRUE(StartsWithW(L"Global\\x", L"Global\\"));
  EXPECT_FALSE(StartsWithW(L"Glo", L"Global"));
  // An empty string passes, as it holds no character that is not a digit; callers that need a
  // number must test for it.
  EXPECT_TRUE(IsAllDigits(""));
  EXPECT_TRUE(IsAllDigits("007"));
  EXPECT_FALSE(IsAllDigits("1a"));
  EXPECT_FALSE(IsAllDigits("-1"));
  EXPECT_FALSE(IsAllDigits("1 "));
}

TEST(StringHelpers, ToLowerTouchesAsciiOnly) {
  std::string dev = "Dev";
  ToLower(dev);
  EXPECT_EQ(dev, "dev");
  // The bytes C3 89 are a capital E with acute accent and must come through unchanged, while A and
  // Z around them are lowered.
  std::string mixed = "A\xC3\x89Z";
  ToLower(mixed);
  EXPECT_EQ(mixed, "a\xC3\x89z");
}

TEST(StringHelpers, ICompareAtTable) {
  struct Case {
    const char* text;
    size_t start;
    size_t count;
    const char* comparand;
    int expected;
  };
  // The result is exactly -1, 0 or 1. A start past the end compares as empty text, so "ab" from 5
  // equals "" and sorts before "x". A count of 99 is cut to the text's length, and "xDLLy" from 1
  // for 3 matches "dll".
  const Case cases[] = {
      {".DLL", 0, 4, ".dll", 0},  {"ab", 0, 2, "abc", -1}, {"ab", 0, 2, "a", 1},
      {"ab", 5, 2, "", 0},        {"ab", 5, 2, "x", -1},   {"xDLLy", 1, 3, "dll", 0},
      {"abc", 0, 99, "ABC", 0},   {"b", 0, 1, "a", 1},     {"a", 0, 1, "b", -1},
      {"", 0, 0, "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ICompareAt(c.text, c.start, c.count, c.comparand), c.expected)
        << c.text << " " << c.start << " " << c.count << " " << c.comparand;
  }
}

}  // namespace
}  // namespace Vorlan
