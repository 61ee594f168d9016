#pragma once
// The program's application object: one per process, on main's stack for the whole run. Its
// hooks add the program's configuration layers (the run-mode values and the "hardware" file) and
// the single-instance and update callbacks; its Main brings up Qt, the preview view, the services
// and the controllers and runs the Qt event loop until Terminate (SIGINT, SIGTERM, or the
// program's own exit path). Hooks and Main run on the main thread; Terminate on any thread.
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
  // Also ends the Qt event loop, or keeps Main from entering it.
  void Terminate() override;

 private:
  std::shared_ptr<ControllerManager> controllerManager_;
  std::function<ServiceList()> createServices_;
  std::atomic<bool> terminating_{false};
  std::mutex qtMutex_;
  QCoreApplication* qt_ = nullptr;  // guarded by qtMutex_; set while Main's QApplication lives
};
