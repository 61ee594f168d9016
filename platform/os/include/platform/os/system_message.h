#pragma once
// Stand-in for FormatMessageW with FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS:
// the system's text for a Windows error code, with its trailing "\r\n".
#include <cstdint>

namespace Platform {

// Writes the text for `code` into `buffer` (room for `size` wide characters, NUL included) and
// returns its length. Returns 0 with the last error set to kErrorInsufficientBuffer when it does
// not fit, and 0 with kErrorMrNotFound-like code 317 when the code has no text.
uint32_t FormatSystemMessage(uint32_t code, wchar_t* buffer, uint32_t size);

}  // namespace Platform
