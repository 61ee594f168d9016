/*
 * Sends each reported event to syslog and, when the platform root is known, also appends it to a
 * log file of its source. Registering a source wraps its name in a handle object, which reporting
 * looks up and deregistering frees. A file entry is one line of four tab-separated fields: UTC
 * time, type, event id and escaped text. Failures are left in the last error.
 */
#include "platform/os/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "platform/os/handle_object.h"
#include "platform/os/last_error.h"
#include "platform/os/platform_root.h"
#include "platform/os/text.h"

namespace Platform {
namespace {

struct EventSource : HandleObject {
  std::string name;
};

// Keeps the file inside the eventlog folder: separators become underscores and so does a leading
// dot, so ../a gives _._a. Different sources can therefore share a file.
std::string FileNameOf(const std::string& source) {
  std::string name = source;
  for (char& c : name) {
    if (c == '/' || c == '\\') c = '_';
  }
  if (!name.empty() && name[0] == '.') name[0] = '_';
  return name;
}

std::string NowUtc() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Taken from the same clock reading as the seconds, so the two parts agree.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(millis));
  return text;
}

const char* TypeName(uint16_t type) {
  switch (type) {
    case kEventlogErrorType: return "ERROR";
    case kEventlogWarningType: return "WARNING";
    default: return "INFORMATION";
  }
}

int SyslogPriority(uint16_t type) {
  switch (type) {
    case kEventlogErrorType: return LOG_ERR;
    case kEventlogWarningType: return LOG_WARNING;
    default: return LOG_INFO;
  }
}

bool AppendLine(const std::string& path, const std::string& line) {
  const size_t slash = path.rfind('/');
  // The path must contain a slash, as EventLogFilePath's does. A failure to make the folder shows
  // up when the open fails.
  MakeDirectories(path.substr(0, slash));
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  // One write per entry, so concurrent writers never interleave inside a line.
  const ssize_t written = write(fd, line.data(), line.size());
  // Saved first because close may change errno. A short write sets none and is reported as EIO.
  const int err = errno;
  close(fd);
  if (written != static_cast<ssize_t>(line.size())) {
    SetLastError(ErrorFromErrno(written < 0 ? err : EIO));
    return false;
  }
  return true;
}

}  // namespace

std::string EventLogFilePath(const std::string& source) {
  const std::string root = PlatformRoot();
  if (root.empty()) return std::string();
  return root + "/eventlog/" + FileNameOf(source) + ".log";
}

// Tabs separate the fields and a newline ends the entry, so neither may appear in the text.
// Escaping the backslash too keeps the result reversible.
std::string EscapeEventText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

HANDLE RegisterEventSourceW(const wchar_t* server, const wchar_t* source) {
  if (server != nullptr || source == nullptr || *source == L'\0') {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  auto* object = new EventSource;
  object->name = ToUtf8(source);
  // The handle table owns the object from here on.
  return RegisterHandle(object);
}

bool ReportEventW(HANDLE eventLog, uint16_t type, uint16_t /*category*/, uint32_t eventId,
                  const void* /*userSid*/, uint16_t numStrings, uint32_t /*dataSize*/,
                  const wchar_t** strings, const void* /*rawData*/) {
  auto* source = HandleAs<EventSource>(eventLog);
  if (source == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  std::string text;
  // A null string adds only its separator: a, null, b becomes a and b with two spaces between.
  for (uint16_t i = 0; i < numStrings && strings != nullptr; ++i) {
    if (i > 0) text += ' ';
    if (strings[i] != nullptr) text += ToUtf8(strings[i]);
  }
  syslog(LOG_USER | SyslogPriority(type), "%s: %s", source->name.c_str(), text.c_str());
  const std::string path = EventLogFilePath(source->name);
  // Without a root, syslog alone counts as success.
  if (path.empty()) return true;
  const std::string line = NowUtc() + "\t" + TypeName(type) + "\t" + std::to_string(eventId) +
                           "\t" + EscapeEventText(text) + "\n";
  return AppendLine(path, line);
}

bool DeregisterEventSource(HANDLE eventLog) {
  if (HandleAs<EventSource>(eventLog) == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  return CloseHandle(eventLog);
}

}  // namespace Platform
