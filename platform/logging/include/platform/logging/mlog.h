#pragma once
// The logging library's entry points, over glog. One file log per process: InitLogger opens it,
// ReleaseLogger closes it. Every line reaches the file before the call returns (nothing is
// buffered, since the program usually ends abruptly). All entry points are thread-safe.
//
// Levels: 0 trace and 1 information (both written as information), 2 warning, 3 error. No level
// ends the process. Trace lines (a line per picture, raw messages) may be switched off.
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

// Opens the log "<directory>/<name>.log" (the directory is made when missing), appending. A file
// that reaches `maxSizeMb` megabytes moves to "<name>.1.log" (older ones to .2, .3, ...) and a new
// one begins; at most `keepFiles` files of the name are kept.
// Returns 0 on success. Only the first successful call of a process opens a log; later calls
// return non-zero and change nothing.
int InitLogger(const std::string& name, const std::string& directory, const uint32_t& maxSizeMb,
               const int& keepFiles);
// Closes the log opened by InitLogger. Lines written afterwards are dropped: the program's last
// steps write nothing to standard error. Lines written before a log is opened, or when opening
// failed, go to standard error.
void ReleaseLogger();
// Whether trace lines (level 0 and below) are written; they are until this says otherwise. Takes
// effect at once for every thread.
void SetTraceLogging(bool enabled);
// The sink for framework lines and the closed libraries' logs.
void MlogHappened(const char* file, int line, const char* function, int level, const char* text);

// A line built by streaming into stream(); written when the object is destroyed.
class LogMessage {
 public:
  LogMessage(const char* file, int line, const char* function, int level);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  ~LogMessage();
  std::ostream& stream();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
