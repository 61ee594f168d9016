#pragma once
// The program's application object: one per process, on main's stack for the whole run. Its
// hooks add the program's configuration layers (the run-mode values and the "hardware" file) and
// the single-instance and update callbacks; its Main brings up Qt, the preview view, the services
// and the controllers and runs the Qt event loop until Terminate (SIGINT, SIGTERM, or the
// program's own exit path). Hooks and Main run on the main thread; Terminate on any thread.
// Losing the X display ends the process through EndAfterDisplayLoss instead, on whichever thread
// notices it first (Qt's event loop, or the notification thread).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "application/application/application.h"
#include "service/service_base.h"

class ControllerManager;
class ControllerBase;
class QCoreApplication;

using ServiceList = std::vector<std::shared_ptr<ServiceBase>>;

// Init on every service, in list order: each subscribes its topics there, so this order is the
// order of the services' handlers on every topic.
void InitServices(const ServiceList& services);
// RegisterMsgHandler on every controller in list order, then Start on every one in list order.
void StartControllers(const std::vector<std::shared_ptr<ControllerBase>>& controllers);

// Exit status of the end after the X display was lost (sysexits' EX_IOERR).
constexpr int kDisplayLostExitCode = 74;

// The end after the X display is lost, once per process, from any thread; returns at once and
// ends the process from a thread of its own: one log line naming the display, the desktop's
// capture error to the front ends, the live stopped (its streams closed), then the exit with
// kDisplayLostExitCode. No exit handler or static destructor runs, since capture, encoder and
// network threads are still running.
void EndAfterDisplayLoss(const std::string& display);

class Corvane : public Vorlan::Application {
 public:
  // `createServices` makes the service list in Main; the program's own list unless a test gives
  // another.
  explicit Corvane(std::function<ServiceList()> createServices = nullptr);
  ~Corvane() override;

  void OnAfterLoadConfig() override;
  void OnAfterInternalSystemInit() override;
  void OnBeforeSystemStart() override;
  int Main(const std::vector<std::string>& args) override;
  // Also ends the Qt event loop, or keeps Main from entering it. Does nothing once the end after
  // a display loss has begun.
  void Terminate() override;

 private:
  std::shared_ptr<ControllerManager> controllerManager_;
  std::function<ServiceList()> createServices_;
  std::atomic<bool> terminating_{false};
  std::mutex qtMutex_;
  QCoreApplication* qt_ = nullptr;  // guarded by qtMutex_; set while Main's QApplication lives
};
