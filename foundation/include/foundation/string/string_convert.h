#pragma once
// Conversions between UTF-8, wide text and the process code page, and small byte-string helpers.
// Conversions never throw: a failure gives an empty result. All functions are reentrant.
#include <cstddef>
#include <string>

namespace Vorlan {

// One wide unit per code point; no surrogate pairs are formed or read, and a surrogate on
// either side (a lone wide unit, or its three-byte UTF-8 form) fails the conversion.
std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::wstring& text);

// The process code page. On this platform it is UTF-8: the text is validated, not re-encoded.
std::string MultiByteToUtf8(const std::string& text);
std::string Utf8ToMultiByte(const std::string& text);

bool EndsWith(const std::string& text, const std::string& suffix);
bool StartsWithW(const std::wstring& text, const std::wstring& prefix);
// True for the empty text.
bool IsAllDigits(const std::string& text);
// ASCII letters only, so UTF-8 stays valid.
void ToLower(std::string& text);
// Case-insensitive three-way comparison of text[start, start + count) with `comparand`.
int ICompareAt(const std::string& text, size_t start, size_t count, const char* comparand);

}  // namespace Vorlan
