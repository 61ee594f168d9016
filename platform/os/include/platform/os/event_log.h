#pragma once
// Stand-in for the Windows event log (RegisterEventSourceW, ReportEventW, DeregisterEventSource).
//
// Every entry goes to syslog (facility user; the message is passed as an argument, never as the
// format). When VORLAN_PLATFORM_ROOT is set, the entry is also appended, with one write, as one
// line to $VORLAN_PLATFORM_ROOT/eventlog/<source>.log, so tests can read it:
//
//   <time>\t<type>\t<event id>\t<text>\n
//
//   time     UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ"
//   type     "INFORMATION", "WARNING" or "ERROR"
//   event id decimal
//   text     the insertion strings in UTF-8, joined by a blank; a backslash is written "\\",
//            a line feed "\n", a carriage return "\r" and a tab "\t", so an entry stays one line
//
// Characters of the source that cannot stand in a file name ('/', '\\', a leading '.') become
// '_' in the file name.
#include <cstdint>
#include <string>

#include "platform/os/handle.h"

namespace Platform {

constexpr uint16_t kEventlogErrorType = 1;
constexpr uint16_t kEventlogWarningType = 2;
constexpr uint16_t kEventlogInformationType = 4;

// `server` must be null (the local machine). Null with kErrorInvalidParameter for an empty source.
HANDLE RegisterEventSourceW(const wchar_t* server, const wchar_t* source);

// Writes one entry; false when the log file cannot be written.
bool ReportEventW(HANDLE eventLog, uint16_t type, uint16_t category, uint32_t eventId,
                  const void* userSid, uint16_t numStrings, uint32_t dataSize,
                  const wchar_t** strings, const void* rawData);

bool DeregisterEventSource(HANDLE eventLog);

// The file the entries of `source` are appended to; empty when VORLAN_PLATFORM_ROOT is unset.
std::string EventLogFilePath(const std::string& source);

// Escapes a text the way the log line holds it.
std::string EscapeEventText(const std::string& text);

}  // namespace Platform
