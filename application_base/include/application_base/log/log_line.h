#pragma once
// The framework's log line: made on the stack with its source position and level, filled with
// `<<`, and handed to the sink when it goes out of scope, on the creating thread. A line whose
// sink is null is dropped. Each library that compiles this in has its own pair of process-wide
// sinks.
#include <sstream>
#include <string>

namespace Vorlan {

using LogCallback = void (*)(const char* file, int line, const char* function, int level,
                             const char* text);
using TaggedLogCallback = void (*)(const char* file, int line, const char* function, int level,
                                   const char* text, const char* tag);

// The process-wide sink: null until the run sequence points it at the logging library.
LogCallback GetLogSink();
void SetLogSink(LogCallback sink);
// Nothing in the system sets the tagged sink; it exists for hosts that want tagged lines.
TaggedLogCallback GetTaggedLogSink();
void SetTaggedLogSink(TaggedLogCallback sink);

class LogLine {
 public:
  LogLine(const char* file, int line, const char* function, int level, LogCallback sink);
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;
  ~LogLine();

  std::ostream& Stream() { return text_; }
  template <typename T>
  LogLine& operator<<(const T& value) {
    text_ << value;
    return *this;
  }

 private:
  std::string file_;
  std::string function_;
  int level_;
  int line_;
  LogCallback sink_;
  TaggedLogCallback taggedSink_;
  std::ostringstream text_;
};

}  // namespace Vorlan

// A framework line from the current source position to the current process-wide sink.
#define VORLAN_LOG(level, function) \
  ::Vorlan::LogLine(__FILE__, __LINE__, function, level, ::Vorlan::GetLogSink())
