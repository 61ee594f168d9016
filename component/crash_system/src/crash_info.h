#pragma once
// The CrashInfo record the crash plug-in hands to the crash-dump library.
#include <string>

#include "Brakvo/brakvo.h"

namespace Vorlan {

// Zero-filled, the texts as UTF-16 cut to their fields (never splitting a surrogate pair);
// appendFile only when its UTF-8 text is shorter than 260 bytes.
CrashInfo MakeCrashInfo(const std::string& appId, const std::string& appVersion,
                        const std::string& deviceId, const std::string& appendFile);

}  // namespace Vorlan
