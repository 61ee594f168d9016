#pragma once
// Crash reports for the whole process through the crash-dump library, armed in Initialize when
// the configuration holds an app id, disarmed in Uninitialize. Optionally pulls the dump type
// from the remote-setting service right after module initialisation (own thread) and hourly
// (pool worker) until Stop. Life-cycle operations run on the host's main thread; the component
// operations on their callers' threads.
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

#include "application_base/subsystem/dynamic_subsystem.h"
#include "component/crash_system/crash.h"

namespace Vorlan {

class CrashSystem : public DynamicSubsystem, public Component::Crash {
 public:
  explicit CrashSystem(Application* application);
  ~CrashSystem() override;

  const char* GetName() const override { return "CrashSystem"; }
  bool Initialize(Configuration& config) override;
  void Uninitialize() override;
  void Start() override;
  void Stop() override;
  void AfterModuleInit() override;

  void SetExtraInfo(const std::string& key, const std::string& text) override;
  void SetDumpType(unsigned type) override;
  void TestCrash() override;
  void SetCrashMessage(const std::string& text) override;

  // Never lets an exception of the std::exception family out.
  void PullRemoteConfig();

 private:
  // Called inside the crash handler: async-signal-safe.
  static const wchar_t* OnCrashCallback();
  // Waits (bounded) until no queued or running hourly pull is left.
  void WaitForPulls();

  bool pullConfig_ = false;
  std::future<void> firstPull_;
  Json::Value extraInfo_{Json::objectValue};  // guarded by mutex_
  std::mutex mutex_;
  // Every message published, kept until destruction: the handler may read an older one.
  std::vector<std::unique_ptr<std::wstring>> messages_;  // guarded by mutex_
  std::string baseName_;
  std::string settingHost_;
  bool armed_ = false;
  std::mutex pullMutex_;
  std::condition_variable pullsDone_;
  int pendingPulls_ = 0;  // guarded by pullMutex_
};

}  // namespace Vorlan
