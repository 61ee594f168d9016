#pragma once
// The logger subsystem's interface ("LoggerSystem"): hands out the logging library's line sink,
// which plug-ins install as the sink of their own log lines.
#include "application_base/log/log_line.h"

namespace Vorlan {
namespace Component {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual LogCallback GetLogCallback() = 0;
};

}  // namespace Component
}  // namespace Vorlan
