#pragma once
// UTF-8 <-> wide text at the layer's border (one code point per wchar_t), and ASCII folding.
#include <string>

namespace Platform {

std::string ToUtf8(const std::wstring& text);
std::wstring FromUtf8(const std::string& text);
bool AsciiIEquals(const std::string& a, const std::string& b);
std::string AsciiLower(std::string text);

}  // namespace Platform
