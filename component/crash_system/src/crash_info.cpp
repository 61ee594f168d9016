/*
 * Fills the fixed-size record given to the crash-dump library, turning UTF-8 texts into UTF-16 and
 * shortening those that do not fit.
 */
#include "crash_info.h"

#include <cstring>

#include "foundation/string/string_convert.h"

namespace Vorlan {

namespace {

// At most N - 1 units, so the field stays zero-terminated.
template <size_t N>
void CopyUtf16(char16_t (&field)[N], const std::string& utf8) {
  size_t used = 0;
  for (wchar_t w : Utf8ToWide(utf8)) {
    const auto c = static_cast<uint32_t>(w);
    if (c >= 0x10000) {
      // A character above 0xFFFF needs two units, so it is dropped whole when only one is free;
      // U+1F600 becomes 0xD83D 0xDE00.
      if (used + 2 > N - 1) break;
      field[used++] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      field[used++] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      if (used + 1 > N - 1) break;
      field[used++] = static_cast<char16_t>(c);
    }
  }
}

}  // namespace

CrashInfo MakeCrashInfo(const std::string& appId, const std::string& appVersion,
                        const std::string& deviceId, const std::string& appendFile) {
  CrashInfo info;
  // Also supplies the zero terminator, which CopyUtf16 never writes itself.
  std::memset(&info, 0, sizeof(info));
  CopyUtf16(info.appId, appId);
  CopyUtf16(info.appVersion, appVersion);
  CopyUtf16(info.deviceId, deviceId);
  if (appendFile.size() < 260) CopyUtf16(info.appendFile, appendFile);
  return info;
}

}  // namespace Vorlan
