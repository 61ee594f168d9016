/*
 * Writes one message to the Windows event log under a given source name, opening the source for
 * that single call and answering false when the name is empty, the source cannot be opened or the
 * write fails.
 */
#include "foundation/system/event_log.h"

#include "foundation/string/string_convert.h"
#include "foundation/system/scope_guard.h"
#include "platform/os/event_log.h"

namespace Vorlan {

bool ReportEventLog(const std::string& source, uint32_t eventId, const std::string& message,
                    int level) {
  if (source.empty()) return false;
  const std::wstring wideSource = Utf8ToWide(source);
  Platform::HANDLE handle = Platform::RegisterEventSourceW(nullptr, wideSource.c_str());
  if (handle == nullptr) return false;
  ScopeGuard release([handle] { Platform::DeregisterEventSource(handle); });

  // Level 2 is a warning and level 3 an error; any other value is logged as information.
  uint16_t type = Platform::kEventlogInformationType;
  if (level == 2) type = Platform::kEventlogWarningType;
  if (level == 3) type = Platform::kEventlogErrorType;
  const std::wstring text = Utf8ToWide(message);
  const wchar_t* strings[] = {text.c_str()};
  return Platform::ReportEventW(handle, type, 0, eventId, nullptr, 1, 0, strings, nullptr);
}

}  // namespace Vorlan
