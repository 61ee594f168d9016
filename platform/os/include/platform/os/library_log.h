#pragma once
// The log lines of a platform library, handed to the sink its user installs. Each library keeps
// one `LibraryLog` with its source name; lines made while no sink is installed are dropped.
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace Platform {

// The one sink signature of the platform libraries: (file, line, function, level, text), all
// texts zero-terminated. Levels 1 information, 2 warning, 3 error.
using LogCallback = void (*)(const char* file, int line, const char* function, int level,
                             const char* text);

class LibraryLog {
 public:
  // A formatted line longer than this is cut to it (the terminating zero included).
  static constexpr size_t kMaxText = 512;

  // `source` is what the sink receives as the file; it must outlive the log.
  explicit constexpr LibraryLog(const char* source) : source_(source) {}
  LibraryLog(const LibraryLog&) = delete;
  LibraryLog& operator=(const LibraryLog&) = delete;

  // Installs the process-wide sink of this library (null drops the lines).
  void Install(LogCallback callback) { callback_.store(callback); }

  void Write(int line, const char* function, int level, const char* text) const {
    if (LogCallback callback = callback_.load()) callback(source_, line, function, level, text);
  }

  __attribute__((format(printf, 5, 6))) void Format(int line, const char* function, int level,
                                                    const char* format, ...) const {
    LogCallback callback = callback_.load();
    if (!callback) return;
    char text[kMaxText];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    callback(source_, line, function, level, text);
  }

 private:
  const char* source_;
  std::atomic<LogCallback> callback_{nullptr};
};

}  // namespace Platform
