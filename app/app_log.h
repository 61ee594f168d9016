#pragma once
// The program's log lines: a stream written to the logging library when the statement ends, with
// its source file and line and the class and method ("Class::Method"). Levels: 0 trace (per
// frame, raw messages), 1 information, 2 warning, 3 error; none ends the process.
#include "platform/logging/mlog.h"

#define APP_LOG(level, function) LogMessage(__FILE__, __LINE__, function, level).stream()
