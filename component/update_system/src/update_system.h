#pragma once
// Keeps the program (the "software") and its configured resources up to date through the update
// library: a first query per context at Start, then a check cycle every `update.check_interval`
// minutes on the own timer ("Update-Timer") that queries, downloads, follows progress and has
// the library install; a daily task at `update.excute_point` installs a finished download of the
// software. One recursive mutex serialises the cycle, the tasks, the component operations and
// every library call; callbacks run with it held.
#include <atomic>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "application/component/update.h"
#include "component/dynamic_subsystem/dynamic_subsystem.h"
#include "foundation/thread/relative_timer.h"
#include "libNorriUpdate3/norri_update.h"

namespace Vorlan {

struct UpdateContext {
  NorriUpdate3::QueryReq request;
  std::string newVersion;
  bool delta = false;
  bool excludeFreeze = false;
  std::string installPath;
  int state = 0;  // 0 idle, 1 downloading, 2 complete
  // Cycles to leave out after a failed download or progress report (grows, bounded).
  int backoff = 0;
  int failures = 0;
};

class UpdateSystem : public DynamicSubsystem, public Component::Update {
 public:
  explicit UpdateSystem(Application* application);
  ~UpdateSystem() override;

  const char* GetName() const override { return "UpdateSystem"; }
  bool Initialize(Configuration& config) override;
  void Uninitialize() override;
  void Start() override;
  void Stop() override;

  void SetDownloadCompleteCallback(const DownloadCompleteCallback& callback) override;
  void SetSetupCompleteCallback(const SetupCompleteCallback& callback) override;
  void DelayStart(const std::string& extra) override;
  bool Setup(const std::string& tag, const bool& flag, const std::string& extra) override;

  // The timer tasks, public for tests that drive the cycle by hand.
  void OnCheckTimer();
  void OnExcutePointTimer();
  bool CheckUpdate(const std::shared_ptr<UpdateContext>& context);

  // For tests: the contexts as they stand.
  std::shared_ptr<UpdateContext> SoftwareContext();
  std::map<std::string, std::shared_ptr<UpdateContext>> ResourceContexts();

 private:
  bool LoadUpdateContex(Configuration& config);
  bool DownloadUpdate(const std::shared_ptr<UpdateContext>& context);
  bool IsUpdating(const std::shared_ptr<UpdateContext>& context);
  void HandleProgress(const std::shared_ptr<UpdateContext>& context);
  bool Setup(const std::shared_ptr<UpdateContext>& context, bool flag,
             const std::string& setupExtra);
  void ReLoadContect(const std::shared_ptr<UpdateContext>& context);
  bool IsDownloadFinished(const std::shared_ptr<UpdateContext>& context);
  void Complete(const std::shared_ptr<UpdateContext>& context);
  void CheckContext(const std::shared_ptr<UpdateContext>& context);

  std::atomic<bool> delayStart_{false};
  unsigned checkInterval_ = 0;
  int excutePoint_ = -1;
  std::string appKey_;
  Configuration* config_ = nullptr;  // the host's, given to Initialize
  std::shared_ptr<UpdateContext> software_;
  std::map<std::string, std::shared_ptr<UpdateContext>> resources_;
  DownloadCompleteCallback downloadComplete_;
  SetupCompleteCallback setupComplete_;
  std::shared_ptr<LibNorriUpdate3> library_;
  RelativeTimer timer_;
  std::recursive_mutex mutex_;  // guards all of the above but delayStart_ and timer_
};

// The local calendar time of today's `hour`:00:00, or tomorrow's when that is not later than
// `now`.
struct tm NextTimeAtHour(int hour, time_t now);
struct tm NextTimeAtHour(int hour);
// `installPath` joined with the platform's separator and the last component of `file` (split
// at "/" or "\\") when `installPath` has no extension; unchanged otherwise.
std::string AdjustInstallPath(const std::string& installPath, const std::string& file);
// Keeps the first four characters of a credential for the log.
std::string MaskKey(const std::string& key);

}  // namespace Vorlan
