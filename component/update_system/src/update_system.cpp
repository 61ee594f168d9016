/*
 * Drives the update library from timers: one context for the software and one for each valid
 * resource go from query through download to setup. Initialize reads the configuration and creates
 * the library object; Start, or DelayStart when starting is held back, schedules the work. A
 * context's state decides what a check cycle does with it: 0 queries and starts a download, 1
 * follows the library's progress, 2 is finished and skipped. Contexts, callbacks and the library
 * object are shared by timer runs and outside calls under one recursive mutex, which Stop must not
 * hold while it waits for the timer.
 */
#include "update_system.h"

#include <filesystem>
#include <vector>

#include "application/application/application.h"
#include "application/component/logger.h"
#include "application/component/timer.h"
#include "application_base/log/log_line.h"
#include "component/dynamic_subsystem/component_getters.h"
#include "component/dynamic_subsystem/plugin_exports.h"
#include "foundation/config/configuration.h"

namespace Vorlan {

namespace {

constexpr char kCheckTask[] = "check";
// Start adds the daily task under this name and Stop removes it by the same name, so both must use
// this constant.
constexpr char kExcutePointTask[] = "update_excute_point";
constexpr char kDefaultServiceUrl[] = "https://update.corvane.example/api/v3";
constexpr int kMaxBackoffCycles = 32;

const char* Bit(bool value) { return value ? "1" : "0"; }

// The overload with an error code turns a missing or unreadable path into false instead of an
// exception. The path is taken as UTF-8.
bool IsFolder(const std::string& path) {
  std::error_code error;
  return !path.empty() && std::filesystem::is_directory(std::filesystem::u8path(path), error);
}

std::string Who(const UpdateContext& context) {
  return context.request.name + "-" + context.request.resourceTag;
}

// Depends on delta, which CheckUpdate sets from the latest offer, so the same resource can be
// plain for one update and not for the next.
bool IsPlainResource(const UpdateContext& context) {
  return !context.request.resourceTag.empty() && !context.delta;
}

// After a failure the context sits out 1, 2, 4 ... cycles, at most kMaxBackoffCycles.
void BackOff(UpdateContext& context) {
  // The count stops at 6 because 1 << 5 is already 32, the longest pause; this also keeps the
  // shift small however often a context fails. A third failure in a row gives 1 << 2, that is 4
  // cycles.
  context.failures = std::min(context.failures + 1, 6);
  context.backoff = std::min(1 << (context.failures - 1), kMaxBackoffCycles);
}

}  // namespace

// Always four stars after the first four characters, so the length of a longer key does not show:
// "abcdefgh" gives "abcd****". A key of four characters or fewer is hidden completely.
std::string MaskKey(const std::string& key) {
  return key.size() <= 4 ? std::string(key.size(), '*') : key.substr(0, 4) + "****";
}

// With hour 3, a call at 02:00 gives 03:00 today, and a call at 03:00 sharp or later gives the
// following day. The hour must be 0 to 23; Start checks this before it asks.
struct tm NextTimeAtHour(int hour, time_t now) {
  struct tm local {};
  localtime_r(&now, &local);
  local.tm_hour = hour;
  local.tm_min = 0;
  local.tm_sec = 0;
  // Lets mktime work out whether summer time applies at the target hour, which may differ from
  // now.
  local.tm_isdst = -1;
  time_t at = mktime(&local);
  // Equality counts as past: the daily task asks again when it has just run, and would otherwise
  // get the same moment back.
  if (at <= now) at += 86400;
  struct tm result {};
  localtime_r(&at, &result);
  return result;
}

struct tm NextTimeAtHour(int hour) { return NextTimeAtHour(hour, time(nullptr)); }

// Turns an install folder into a file path by adding the downloaded file's name: "/opt/app" with
// "C:\dl\setup.exe" gives "/opt/app/setup.exe". A second call with that result returns it
// unchanged, as its last component now has a dot.
std::string AdjustInstallPath(const std::string& installPath, const std::string& file) {
  const size_t lastSeparator = installPath.find_last_of("\\/");
  const std::string last =
      lastSeparator == std::string::npos ? installPath : installPath.substr(lastSeparator + 1);
  // A dot in the last component marks the path as already naming a file, so a folder such as
  // "app-1.2" is also returned as it is. The relative names "." and ".." are excepted and count as
  // folders.
  if (last != "." && last != ".." && last.find('.') != std::string::npos) return installPath;
  // The report's file may name a Windows path; its last component joins with this platform's
  // separator.
  const size_t fileSeparator = file.find_last_of("\\/");
  const std::string name =
      fileSeparator == std::string::npos ? file : file.substr(fileSeparator + 1);
  // A report without a file, or one ending in a separator, has no name to add.
  if (name.empty()) return installPath;
  return (std::filesystem::u8path(installPath) / std::filesystem::u8path(name)).u8string();
}

UpdateSystem::UpdateSystem(Application* application) : DynamicSubsystem(application) {}

// The timer's tasks capture this object, so they must be stopped before the members go away.
UpdateSystem::~UpdateSystem() { timer_.Stop(); }

// Returns false when the interval is 0 or absent, or when no app key is found. In both cases
// library_ stays null, and the check cycle, CheckUpdate and Setup then do nothing.
bool UpdateSystem::Initialize(Configuration& config) {
  const char* kFunction = "Vorlan::UpdateSystem::Initialize";
  if (auto* logger = GetLogger()) SetLogSink(logger->GetLogCallback());
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Kept as a bare pointer for ReLoadContect, so the configuration must outlive this object's
  // timer runs.
  config_ = &config;
  checkInterval_ = config.GetUInt("update.check_interval", 0);
  delayStart_ = config.GetBool("update.delayStart", false);
  if (checkInterval_ == 0) return false;
  SetLibNorriUpdate3LogCallback(GetLogSink());
  SetLibNorriUpdate3Service(config.GetString("update.url", kDefaultServiceUrl),
                            config.GetString("update.publickey", ""));
  VORLAN_LOG(1, kFunction) << "update check_interval " << checkInterval_ << " minutes";
  if (!LoadUpdateContex(config)) return false;
  if (config.Has("update.excute_point")) {
    // The value is not checked here; Start ignores anything outside 0 to 23, including the default
    // -1.
    excutePoint_ = config.GetInt("update.excute_point", -1);
    VORLAN_LOG(1, kFunction) << "update excute_point " << excutePoint_ << " o'clock";
  }
  timer_.SetName("Update");
  library_ = std::make_shared<LibNorriUpdate3>();
  return true;
}

// Builds software_ and resources_. A missing app key fails the whole load, while a faulty resource
// entry is logged and left out without affecting the others.
bool UpdateSystem::LoadUpdateContex(Configuration& config) {
  const char* kFunction = "Vorlan::UpdateSystem::LoadUpdateContex";
  const bool peldoLimit = config.GetBool("update.peldoLimit", true);
  const bool excludeFreeze = config.GetBool("update.excludeFreeze", true);
  const std::string name = config.Has("update.name") ? config.GetString("update.name")
                                                      : config.GetString("application.name", "");
  const std::string registryPath = "SOFTWARE\\tavro\\" + name;
  appKey_ = config.Has("peldo.appid") ? config.GetString("peldo.appid")
                                      : LibNorriUpdate3::GetAppKey(registryPath);
  // The version recorded under the registry path comes first; the host's own configured version
  // stands in only when that is empty.
  std::string version = LibNorriUpdate3::GetAppVersion(registryPath);
  if (version.empty()) version = config.GetString("application.version", "");
  std::string installPath;
  // An explicit source wins even over a recorded install path; the program's own folder is the
  // last resort.
  if (config.Has("update.source")) {
    installPath = config.GetString("update.source");
  } else {
    installPath = LibNorriUpdate3::GetInstallPath(registryPath);
    if (installPath.empty()) installPath = config.GetString("application.dir", "");
  }
  if (appKey_.empty()) {
    VORLAN_LOG(2, kFunction) << "can't get peldo id";
    return false;
  }
  software_ = std::make_shared<UpdateContext>();
  // The empty resourceTag marks this as the software itself; Setup, IsPlainResource and
  // ReLoadContect all tell the two kinds apart by it.
  software_->request = {appKey_, name, version, "", !peldoLimit, ""};
  software_->installPath = installPath;
  software_->excludeFreeze = excludeFreeze;
  // The app key identifies the product to the update service: the log shows only its start.
  VORLAN_LOG(1, kFunction) << "update softeare peldokey: " << MaskKey(appKey_) << " name: " << name
                           << " currentVersion: " << version
                           << " _excludeFreeze: " << Bit(excludeFreeze)
                           << " srcInstallPath: " << installPath;
  std::vector<std::string> tags;
  config.Keys("update.resource", tags);
  for (const auto& tag : tags) {
    const std::string prefix = "update.resource." + tag;
    const std::string resourceVersion = config.GetString(prefix + ".version", "");
    const std::string source = config.GetString(prefix + ".source", "");
    if (!IsFolder(source)) {
      VORLAN_LOG(3, kFunction) << prefix << ".source is not dir";
      continue;
    }
    if (resourceVersion.empty()) {
      VORLAN_LOG(3, kFunction) << prefix << ".version is empty";
      continue;
    }
    auto context = std::make_shared<UpdateContext>();
    context->request = {appKey_, name, resourceVersion, tag, false, ""};
    context->installPath = source;
    context->excludeFreeze = excludeFreeze;
    resources_[tag] = context;
    VORLAN_LOG(1, kFunction) << "update resource peldokey: " << MaskKey(appKey_) << " name: " << name
                             << " resourceTag: " << tag << " currentVersion: " << resourceVersion
                             << " _excludeFreeze: " << Bit(excludeFreeze)
                             << " srcInstallPath: " << source;
  }
  return true;
}

void UpdateSystem::Start() {
  // While the flag is set this call schedules nothing; DelayStart clears the flag first and then
  // calls Start itself.
  if (delayStart_) return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<std::shared_ptr<UpdateContext>> contexts;
  if (software_) contexts.push_back(software_);
  for (const auto& entry : resources_) contexts.push_back(entry.second);
  for (const auto& context : contexts) {
    // The first check is only a query, which logs the offer and fills delta and newVersion;
    // downloads are left to OnCheckTimer. Each task holds its context by shared pointer and takes
    // the mutex, so it waits until Start has released it.
    timer_.Schedule("", [this, context] {
      std::lock_guard<std::recursive_mutex> guard(mutex_);
      CheckUpdate(context);
    }, std::chrono::nanoseconds(0), true, false);
  }
  if (excutePoint_ >= 0 && excutePoint_ <= 23) {
    if (Component::Timer* timer = GetTimer())
      timer->AddAbsoluteTask(kExcutePointTask, [this] { OnExcutePointTimer(); },
                             NextTimeAtHour(excutePoint_));
  }
  if (checkInterval_ != 0) {
    timer_.Schedule(kCheckTask, [this] { OnCheckTimer(); },
                    std::chrono::minutes(checkInterval_), false, false);
  }
}

void UpdateSystem::Stop() {
  // Not under the mutex: a running cycle holds it and the timer waits for that run.
  timer_.Cancel(kCheckTask);
  // A cycle that is still running finishes before this returns, so library_ is not in use by
  // timer_ when Uninitialize releases it.
  timer_.Stop();
  if (Component::Timer* timer = GetTimer()) timer->RemoveAbsoluteTask(kExcutePointTask);
}

// Call after Stop. Once library_ is null, late calls to Setup or CheckUpdate return false instead
// of reaching the library.
void UpdateSystem::Uninitialize() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  library_.reset();
  SetLibNorriUpdate3LogCallback(nullptr);
}

void UpdateSystem::SetDownloadCompleteCallback(const DownloadCompleteCallback& callback) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  downloadComplete_ = callback;
}

void UpdateSystem::SetSetupCompleteCallback(const SetupCompleteCallback& callback) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  setupComplete_ = callback;
}

// The exchange lets just one caller through; a repeated call, or one when no delay was configured,
// returns without touching the requests.
void UpdateSystem::DelayStart(const std::string& extra) {
  if (!delayStart_.exchange(false)) return;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (software_) software_->request.extra = extra;
    // Set before Start, so that the first query already carries the extra text.
    for (const auto& entry : resources_) entry.second->request.extra = extra;
  }
  Start();
}

// An empty tag means the software. An unknown tag, or a call before the contexts are loaded,
// returns false.
bool UpdateSystem::Setup(const std::string& tag, const bool& flag, const std::string& extra) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::shared_ptr<UpdateContext> context;
  if (tag.empty()) {
    context = software_;
  } else if (auto found = resources_.find(tag); found != resources_.end()) {
    context = found->second;
  }
  if (!context) return false;
  return Setup(context, flag, extra);
}

std::shared_ptr<UpdateContext> UpdateSystem::SoftwareContext() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return software_;
}

// The map is a copy but its contexts are the live ones, and the lock is gone once this returns;
// the cycle may change their fields while the caller reads them.
std::map<std::string, std::shared_ptr<UpdateContext>> UpdateSystem::ResourceContexts() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return resources_;
}

// --- the check cycle ---------------------------------------------------------------------------

void UpdateSystem::OnCheckTimer() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!library_) return;
  if (software_) CheckContext(software_);
  for (const auto& entry : resources_) CheckContext(entry.second);
}

// Runs under the mutex with library_ set, both ensured by OnCheckTimer. With a backoff of 1, the
// next cycle only counts it down to 0 and the one after that works again.
void UpdateSystem::CheckContext(const std::shared_ptr<UpdateContext>& context) {
  if (context->state == 2) return;
  if (context->backoff > 0) {
    --context->backoff;
    return;
  }
  if (IsUpdating(context)) {
    HandleProgress(context);
  } else {
    // A download that began and then had no report is started over, but not every cycle.
    if (context->state == 1) {
      // Back to 0 so that the cycle after the pause queries afresh rather than waiting for a
      // report that does not come.
      context->state = 0;
      BackOff(*context);
      return;
    }
    if (CheckUpdate(context)) DownloadUpdate(context);
  }
}

// True for a finished or failed stage as well as a running one, because the status is not looked
// at; HandleProgress needs to see those results too.
bool UpdateSystem::IsUpdating(const std::shared_ptr<UpdateContext>& context) {
  if (context->state != 1) return false;
  NorriUpdate3::ProgressRes progress;
  NorriUpdate3::ErrorRes error;
  return library_->Progress(context->request, progress, error) &&
         (progress.stage == 1 || progress.stage == 2);
}

bool UpdateSystem::CheckUpdate(const std::shared_ptr<UpdateContext>& context) {
  const char* kFunction = "Vorlan::UpdateSystem::CheckUpdate";
  if (!library_) return false;
  // The request is a copy of the context's, so the version and extra text in effect at this moment
  // are what is asked for.
  const NorriUpdate3::QueryReq request = context->request;
  NorriUpdate3::QueryRes result;
  NorriUpdate3::ErrorRes error;
  const bool offered = library_->Query(request, result, error);
  if (offered) {
    // Stored for later steps: delta decides how a finished download is handled, and newVersion is
    // passed to the callbacks. A failed query leaves the earlier values in place.
    context->delta = result.isDelta;
    context->newVersion = result.newVersion;
    VORLAN_LOG(1, kFunction) << Who(*context) << " has update " << " currentVersion"
                             << result.currentVersion << " newVersion:" << result.newVersion
                             << " desc " << result.desc << " mac:" << result.mac
                             << " is delta:" << Bit(result.isDelta);
  } else {
    VORLAN_LOG(2, kFunction) << Who(*context) << " query update " << " fail:" << error.code << " "
                             << error.message << " mac:" << error.mac;
  }
  return offered;
}

bool UpdateSystem::DownloadUpdate(const std::shared_ptr<UpdateContext>& context) {
  const char* kFunction = "Vorlan::UpdateSystem::DownloadUpdate";
  NorriUpdate3::DownloadReq request;
  // Assigning through the base type copies just the query part; the fields that belong to the
  // download are filled in separately.
  static_cast<NorriUpdate3::QueryReq&>(request) = context->request;
  request.excludeFreeze = context->excludeFreeze;
  NorriUpdate3::DownloadRes result;
  NorriUpdate3::ErrorRes error;
  const bool started = library_->DownLoad(request, result, error);
  if (started) {
    VORLAN_LOG(1, kFunction) << Who(*context) << "start download " << " delta:" << Bit(result.isDelta)
                             << " in " << result.path;
    // Set only when the library accepts. After a refusal the state stays 0 and the next cycle
    // queries again, without a pause.
    context->state = 1;
  } else {
    VORLAN_LOG(2, kFunction) << Who(*context) << " download update " << " fail:" << error.code
                             << " " << error.message;
  }
  return started;
}

// Acts on one progress report: stage 1 is the download and stage 2 the setup, with status 1 for
// success and 2 for failure. Any other status changes nothing and is looked at again next cycle.
// The callbacks run with the mutex held; it is recursive, so they may call Setup from the same
// thread, but a slow callback holds up other callers.
void UpdateSystem::HandleProgress(const std::shared_ptr<UpdateContext>& context) {
  const char* kFunction = "Vorlan::UpdateSystem::HandleProgress";
  NorriUpdate3::ProgressRes progress;
  NorriUpdate3::ErrorRes error;
  // This is a second request after the one in IsUpdating and may fail on its own; the state stays
  // 1, so the next cycle decides.
  if (!library_->Progress(context->request, progress, error)) return;
  const bool setupStage = progress.stage == 2;
  VORLAN_LOG(1, kFunction) << Who(*context) << " delta: " << Bit(context->delta)
                           << (setupStage ? "setup" : "download")
                           << (progress.status == 1 ? "Success"
                                                    : progress.status == 2 ? "Fail" : "Running");
  const bool plain = IsPlainResource(*context);
  const std::string& tag = context->request.resourceTag;
  if (progress.stage == 1 && progress.status == 1) {
    // A completed download ends the row of failures, so a later failure starts again with a pause
    // of one cycle.
    context->failures = 0;
    // A full resource package goes straight to setup into its source folder; downloadComplete_ is
    // not asked and the path gets no file name.
    if (plain) {
      Setup(context, true, "");
      return;
    }
    context->installPath = AdjustInstallPath(context->installPath, progress.file);
    // A callback that returns true ends the update here without a Setup call. With false, or no
    // callback set, the setup is requested at once.
    if (downloadComplete_ &&
        downloadComplete_(tag, progress.file, context->request.version, context->newVersion)) {
      Complete(context);
      ReLoadContect(context);
    } else {
      Setup(context, true, "");
    }
  } else if (progress.stage == 1 && progress.status == 2) {
    // A failed download would be reported on every cycle and never tried again: start over,
    // after a pause.
    context->state = 0;
    // Doubles the pause for each further failure, as failures is not reset on this path.
    BackOff(*context);
  } else if (setupStage && progress.status == 1) {
    if (setupComplete_)
      setupComplete_(tag, plain, progress.text, context->request.version, context->newVersion);
    // Complete comes first because ReLoadContect may set the state back to 0; in the other order
    // that restart would be lost.
    Complete(context);
    ReLoadContect(context);
  } else if (setupStage && progress.status == 2) {
    // Once per run for every kind: a second request in the same run meets the same package.
    Setup(context, true, "");
  }
}

void UpdateSystem::Complete(const std::shared_ptr<UpdateContext>& context) {
  VORLAN_LOG(1, "Vorlan::UpdateSystem::HandleProgress")
      << " name:" << context->request.name << " resource:" << context->request.resourceTag
      << " delte:" << Bit(context->delta) << " currentVersion" << context->request.version
      << " newVersion:" << context->newVersion << " COMPLETE";
  // CheckContext skips the context from now on. ReLoadContect can reopen a resource, but the
  // software stays finished.
  context->state = 2;
}

// The return value says whether the request was accepted, not that the setup has ended; the result
// arrives through HandleProgress in a later cycle. A setup already reported as successful also
// counts as true.
bool UpdateSystem::Setup(const std::shared_ptr<UpdateContext>& context, bool flag,
                         const std::string& setupExtra) {
  const char* kFunction = "Vorlan::UpdateSystem::Setup";
  if (!library_) return false;
  // The daily task, the exit and the cycle may each ask for the same download: it is installed
  // once.
  NorriUpdate3::ProgressRes progress;
  NorriUpdate3::ErrorRes progressError;
  if (library_->Progress(context->request, progress, progressError) && progress.stage == 2 &&
      progress.status == 1) {
    VORLAN_LOG(1, kFunction) << Who(*context) << " already set up";
    return true;
  }
  NorriUpdate3::SetupReq request;
  static_cast<NorriUpdate3::QueryReq&>(request) = context->request;
  request.excludeFreeze = context->excludeFreeze;
  request.flag = flag;
  request.installPath = context->installPath;
  request.setupExtra = setupExtra;
  NorriUpdate3::SetupRes result;
  NorriUpdate3::ErrorRes error;
  const bool accepted = library_->Setup(request, result, error);
  if (accepted) {
    VORLAN_LOG(1, kFunction) << Who(*context) << "setup delta: " << Bit(context->delta)
                             << " installPath: " << context->installPath
                             << " excludeFreeze: " << Bit(context->excludeFreeze);
  } else {
    VORLAN_LOG(2, kFunction) << Who(*context) << " setup delta: " << Bit(context->delta)
                             << " installPath: " << context->installPath
                             << " excludeFreeze: " << Bit(context->excludeFreeze)
                             << " fail :" << error.message << " :" << error.code;
  }
  return accepted;
}

// Reopens a finished resource when the configuration now names another version, so that the next
// query compares against the new one. The software returns at once, having no tag. A bad folder,
// an empty version or the same version leaves the context as it was, in state 2.
void UpdateSystem::ReLoadContect(const std::shared_ptr<UpdateContext>& context) {
  const char* kFunction = "Vorlan::UpdateSystem::ReLoadContect";
  const std::string& tag = context->request.resourceTag;
  if (tag.empty() || !config_) return;
  const std::string prefix = "update.resource." + tag;
  const std::string version = config_->GetString(prefix + ".version", "");
  const std::string source = config_->GetString(prefix + ".source", "");
  if (!IsFolder(source)) {
    VORLAN_LOG(3, kFunction) << prefix << ".source is not dir";
    return;
  }
  if (version.empty()) {
    VORLAN_LOG(3, kFunction) << prefix << ".version is empty";
    return;
  }
  // Without a changed version the finished update would be queried and downloaded again.
  if (version == context->request.version) return;
  context->request.version = version;
  context->installPath = source;
  context->state = 0;
  VORLAN_LOG(1, kFunction) << "reload update resource peldokey: " << MaskKey(appKey_)
                           << " name: " << context->request.name << " resourceTag: " << tag
                           << " currentVersion: " << version
                           << " _excludeFreeze: " << Bit(context->excludeFreeze)
                           << " srcInstallPath: " << context->installPath;
}

// Installs the software if its full download is ready, then books the next day whether or not it
// did so. The mutex is released before the host's timer is called.
void UpdateSystem::OnExcutePointTimer() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (software_ && library_ && IsDownloadFinished(software_))
      Setup(std::string(), true, std::string());
  }
  if (Component::Timer* timer = GetTimer())
    timer->AddAbsoluteTask(kExcutePointTask, [this] { OnExcutePointTimer(); },
                           NextTimeAtHour(excutePoint_));
}

// Needs library_ set, which the caller checks. Delta packages are excluded, and so is a context
// whose setup has begun, since its stage is then 2; both are left to the check cycle.
bool UpdateSystem::IsDownloadFinished(const std::shared_ptr<UpdateContext>& context) {
  NorriUpdate3::ProgressRes progress;
  NorriUpdate3::ErrorRes error;
  return library_->Progress(context->request, progress, error) && !context->delta &&
         progress.stage == 1 && progress.status == 1;
}

}  // namespace Vorlan

