/*
 * Converts between wide strings and UTF-8 one code point at a time, and compares ASCII text
 * without regard to case. Both converters take one wchar_t as one whole code point, which fits the
 * 32-bit wchar_t of Linux, so neither handles surrogate pairs. Malformed input does not make
 * FromUtf8 fail: it puts U+FFFD in place of bad bytes, so such text does not convert back to the
 * same bytes.
 */
#include "platform/os/text.h"

#include <cstdint>

namespace Platform {

std::string ToUtf8(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t wc : text) {
    const uint32_t c = static_cast<uint32_t>(wc);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | ((c >> 18) & 0x07));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::wstring FromUtf8(const std::string& text) {
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    // The high bits of the lead byte give the number of bytes that follow: 0xE2 >> 4 is 14, so
    // two. A stray continuation byte such as 0x80 fits no pattern and gives -1.
    int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
    if (extra < 0 || (extra > 0 && i + static_cast<size_t>(extra) >= text.size())) {
      out += static_cast<wchar_t>(0xFFFD);  // bytes that are no UTF-8 (file names may hold them)
      ++i;
      continue;
    }
    // Keeps the payload bits of the lead byte: for E2 82 AC the mask is 0x3F >> 2 = 0x0F, which
    // leaves 2, and the loop then builds 0x82 and 0x20AC.
    uint32_t c = extra == 0 ? b : (b & (0x3F >> extra));
    bool ok = true;
    for (int k = 1; k <= extra; ++k) {
      const unsigned char n = static_cast<unsigned char>(text[i + k]);
      if ((n & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (n & 0x3F);
    }
    // Only the lead byte is given up, so a good character inside the broken sequence survives: C3
    // 41 yields U+FFFD and then 'A'.
    if (!ok) {
      out += static_cast<wchar_t>(0xFFFD);
      ++i;
      continue;
    }
    out += static_cast<wchar_t>(c);
    i += static_cast<size_t>(extra) + 1;
  }
  return out;
}

bool AsciiIEquals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
}

std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace Platform
