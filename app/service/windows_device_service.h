#pragma once
// Watches the machine's devices and is the one place where the process ends: on the front end's
// exit command or a heartbeat time-out it installs a waiting update, then terminates at once with
// exit code 0 (no destructor or shut-down step runs). Handlers run on pool workers.
#include <atomic>
#include <memory>

#include "service/service_base.h"

class WindowsDeviceService : public std::enable_shared_from_this<WindowsDeviceService>,
                             public ServiceBase {
 public:
  WindowsDeviceService();
  void Init() override;

  void HandleExitAPP();

 private:
  // Both exit triggers may arrive together; the first one ends the process.
  std::atomic<bool> exiting_{false};
};
