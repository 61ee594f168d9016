#pragma once
// The library's log, process-wide: texts go to what SetStrevoLogCallback set (leveled first).
// Any thread; the user's callback runs under the log's lock, so it sees one text at a time.
#include <string>

namespace strevo {

enum LogLevel : int { kLogInfo = 0, kLogWarning = 1, kLogError = 2 };

void Log(int level, const std::string& text);

// "rtmp://host:port/app/key" -> "rtmp://host:port/app/***": the stream key is a credential, and
// no text the library logs carries it.
std::string MaskedUrl(const std::string& url);

}  // namespace strevo
