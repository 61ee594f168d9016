// Text conversions: what converts converts back to the same text, in both directions, and a
// failure is an empty result.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/string/string_convert.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::wstring wide = Vorlan::Utf8ToWide(text);
  if (!wide.empty()) {
    FUZZ_CHECK(Vorlan::WideToUtf8(wide) == text);
    FUZZ_CHECK(Vorlan::MultiByteToUtf8(text) == text);
  } else {
    FUZZ_CHECK(Vorlan::MultiByteToUtf8(text).empty());
  }
  for (wchar_t unit : wide) {
    const auto value = static_cast<uint32_t>(unit);
    FUZZ_CHECK(value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF));
  }

  // The same bytes read as wide units.
  std::wstring units(size / sizeof(wchar_t), L'\0');
  if (!units.empty()) std::memcpy(&units[0], data, units.size() * sizeof(wchar_t));
  const std::string utf8 = Vorlan::WideToUtf8(units);
  if (!utf8.empty()) FUZZ_CHECK(Vorlan::Utf8ToWide(utf8) == units);

  std::string lowered = text;
  Vorlan::ToLower(lowered);
  FUZZ_CHECK(lowered.size() == text.size());
  FUZZ_CHECK(Vorlan::ICompareAt(text, 0, text.size(), lowered.c_str()) == 0 ||
             std::memchr(text.data(), '\0', text.size()) != nullptr);
  return 0;
}
