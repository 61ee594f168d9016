#pragma once
// Single-instance control. The first instance holds a machine-wide named event; a later one
// signals it and ends with exit code 0x401, and the first runs the activate callback on its
// watcher thread ("SingletonSystem"). Off unless `application.singleton` is true.
// Initialize, Start, Stop and Uninitialize run on the life-cycle thread; the callbacks are set
// before Start and dropped after Stop has joined the watcher, so the watcher reads them unlocked.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "application/component/application_singleton.h"
#include "application_base/subsystem/subsystem.h"

namespace Platform {
class NamedEvent;
}

namespace Vorlan {

class SingletonSystem : public Subsystem, public Component::ApplicationSingleton {
 public:
  static constexpr int kOtherInstanceExitCode = 0x401;

  SingletonSystem();
  ~SingletonSystem() override;

  const char* GetName() const override;
  // First call: the check; its result is `application.singleton`. Later calls return true.
  bool Initialize(Configuration& config) override;
  void Uninitialize() override;
  void Start() override;
  void Stop() override;

  void SetOtherInstanceCallback(const std::function<bool()>& callback) override;
  void SetActivateCallback(const std::function<void()>& callback) override;

  // The event name for a configuration, before "Global\" is put in front; empty when there is
  // none to make.
  static std::string EventName(Configuration& config);

  // How the process ends when a later instance is to stop; replaceable for tests.
  using ExitFunction = void (*)(int code);
  static void SetExitFunction(ExitFunction exit);

 private:
  void HandleOtherInstance();
  void CheckOtherRun();

  bool initialized_ = false;
  std::function<bool()> otherInstanceCallback_;
  std::function<void()> activateCallback_;
  std::thread watcher_;
  std::shared_ptr<Platform::NamedEvent> event_;
  // Stands in for the stop event: set, then the event's waiters are woken.
  std::atomic<bool> stopRequested_{false};
  bool watching_ = false;
};

}  // namespace Vorlan
