/*
 * Ends the process with exit code 0 when either the exit command or a heartbeat time-out arrives.
 * Init binds both topics to one lambda that holds a shared_ptr to the service; HandleExitAPP lets
 * the first trigger through, reads the update settings for its log line and terminates.
 */
#include "service/windows_device_service.h"

#include <string>

#include "app_log.h"
#include "application/application/application.h"
#include "application_base/log/log_line.h"
#include "bus/topics.h"
#include "foundation/config/layered_configuration.h"
#include "platform/os/terminate.h"

WindowsDeviceService::WindowsDeviceService() { Vorlan::SetLogSink(&MlogHappened); }

void WindowsDeviceService::Init() {
  Vorlan::SetLogSink(&MlogHappened);
  // Not possible in the constructor: no shared_ptr owns the object there yet, and shared_from_this
  // would throw.
  auto self = shared_from_this();
  // The generic parameters fit both topics whatever types they carry; the values are ignored.
  auto exit = [self](const auto&, const auto&) { self->HandleExitAPP(); };
  Bus::Subscribe(CMD_EXIT_APP, exit);
  Bus::Subscribe(EVT_HEARTBEAT_TIMEOUT, exit);
}

void WindowsDeviceService::HandleExitAPP() {
  if (exiting_.exchange(true)) return;  // the first trigger is already ending the process
  auto* config = ___GetGlobalApplication___()->GetConfig();
  if (!config->GetBool("app.haveupdate", false)) {
    APP_LOG(1, "WindowsDeviceService::HandleExitAPP") << "not have update,only exit.";
  } else {
    const std::string name = config->GetString("app.updatename", "");
    APP_LOG(1, "WindowsDeviceService::HandleExitAPP") << "have update,excute and exit.name:" << name;
  }
  APP_LOG(1, "WindowsDeviceService::HandleExitAPP") << "exit!!!! TerminateProcess";
  Platform::TerminateCurrentProcess(0);
}
