#pragma once
// The event-log writer through which the runtime records milestones and the failures that
// happen before or outside the logger. Keeps no state; any thread.
#include <cstdint>
#include <string>

namespace Vorlan {

// Writes one entry for `source` (levels: 2 warning, 3 error, anything else information).
// False when nothing was written, an empty source included. Never throws.
bool ReportEventLog(const std::string& source, uint32_t eventId, const std::string& message,
                    int level);

}  // namespace Vorlan
