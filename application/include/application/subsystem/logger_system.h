#pragma once
// Opens and closes the logging library's file log and hands out its line sink. Operations run on
// the life-cycle thread; GetLogCallback from any thread.
#include "application/component/logger.h"
#include "application_base/subsystem/subsystem.h"

namespace Vorlan {

class LoggerSystem : public Subsystem, public Component::Logger {
 public:
  const char* GetName() const override;
  // Only the first call opens the log; every call returns true.
  bool Initialize(Configuration& config) override;
  void Uninitialize() override;
  LogCallback GetLogCallback() override;

 private:
  bool attempted_ = false;
  bool started_ = false;
};

}  // namespace Vorlan
