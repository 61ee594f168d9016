/*
 * Converts between UTF-8 and wide text and offers small string tests that do not depend on the
 * locale. The conversions are all or nothing: ill-formed input gives an empty string instead of an
 * exception or a partial result. The multi-byte functions treat their input as UTF-8, so they
 * check it and convert nothing. Case folding touches only A to Z.
 */
#include "foundation/string/string_convert.h"

#include <codecvt>
#include <cstdint>
#include <exception>
#include <locale>

namespace Vorlan {
namespace {

using Utf8Facet = std::codecvt_utf8<wchar_t, 0x10FFFF, std::codecvt_mode(0)>;

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The facet passes surrogates (D800 to DFFF) both ways; UTF-8 has no room for them, so they count
// as invalid like every other ill-formed sequence. Wide text holds whole code points here.
bool HasSurrogate(const std::wstring& text) {
  for (wchar_t c : text) {
    const auto unit = static_cast<uint32_t>(c);
    if (unit >= 0xD800 && unit <= 0xDFFF) return true;
  }
  return false;
}

}  // namespace

std::wstring Utf8ToWide(const std::string& text) {
  std::wstring result;
  try {
    // The converter keeps a conversion state and a count, so a new one for each call keeps calls
    // independent.
    std::wstring_convert<Utf8Facet, wchar_t> convert;
    result = convert.from_bytes(text);
    // libstdc++ stops quietly at a truncated sequence at the end; that is a failure too.
    if (convert.converted() != text.size() || HasSurrogate(result)) result.clear();
  } catch (const std::exception&) {
    result.clear();
  }
  return result;
}

std::string WideToUtf8(const std::wstring& text) {
  std::string result;
  if (HasSurrogate(text)) return result;
  try {
    std::wstring_convert<Utf8Facet, wchar_t> convert;
    result = convert.to_bytes(text);
  } catch (const std::exception&) {
    result.clear();
  }
  return result;
}

// Returns the text unchanged if it is valid UTF-8; an empty result for text that is not empty
// means that it was invalid.
std::string MultiByteToUtf8(const std::string& text) {
  if (text.empty()) return std::string();
  return Utf8ToWide(text).empty() ? std::string() : text;
}

std::string Utf8ToMultiByte(const std::string& text) { return MultiByteToUtf8(text); }

bool EndsWith(const std::string& text, const std::string& suffix) {
  // Without this test the unsigned subtraction below would wrap around when the suffix is longer.
  if (suffix.size() > text.size()) return false;
  return text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool StartsWithW(const std::wstring& text, const std::wstring& prefix) {
  if (prefix.size() > text.size()) return false;
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Empty text gives true, so a caller that needs a number must test for that itself.
bool IsAllDigits(const std::string& text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void ToLower(std::string& text) {
  for (char& c : text) c = FoldAscii(c);
}

// Compares at most count characters from start with the whole comparand, ignoring ASCII case. For
// "Content-Type" from 8, "type" gives 0, but with a count of 2 it gives -1 because the comparand
// goes on. A null comparand counts as empty.
int ICompareAt(const std::string& text, size_t start, size_t count, const char* comparand) {
  if (start > text.size()) start = text.size();
  // Comparing with the remaining length avoids overflow in start + count when count is npos.
  const size_t end = (count > text.size() - start) ? text.size() : start + count;
  const char* other = comparand ? comparand : "";
  for (size_t i = start; i < end; ++i, ++other) {
    if (*other == '\0') return 1;
    // As signed values, bytes from 0x80 up sort before ASCII characters.
    const auto a = static_cast<signed char>(FoldAscii(text[i]));
    const auto b = static_cast<signed char>(FoldAscii(*other));
    if (a < b) return -1;
    if (a > b) return 1;
  }
  return *other == '\0' ? 0 : -1;
}

}  // namespace Vorlan
