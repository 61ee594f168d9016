/*
 * Arms the crash-dump library for the process and feeds it what a report should carry: app and
 * device identity, a message, extra JSON and the dump type. Initialize must come first, because it
 * publishes the message before arming and reads the settings that AfterModuleInit and Start depend
 * on. Remote pulls run on a thread of their own or on pool workers, and an accepted value ends in
 * SetDumpType. The crash handler gets its message through one atomic pointer. Uninitialize disarms
 * before it waits for pulls still under way.
 */
#include "crash_system.h"

#include <chrono>
#include <filesystem>
#include <sstream>

#include "Brakvo/brakvo.h"
#include "application/application/application.h"
#include "application/component/logger.h"
#include "application/component/thread_pool.h"
#include "application/component/timer.h"
#include "application_base/log/log_line.h"
#include "component/dynamic_subsystem/component_getters.h"
#include "component/dynamic_subsystem/plugin_exports.h"
#include "crash_info.h"
#include "digest.h"
#include "foundation/config/layered_configuration.h"
#include "foundation/string/string_convert.h"
#include "foundation/system/event_log.h"
#include "platform/os/signal_safe_write.h"
#include "remote_setting.h"

namespace Vorlan {

namespace {

constexpr char kTimerName[] = "CrashRemoteConfigTimer";
constexpr auto kPullInterval = std::chrono::hours(1);
constexpr auto kPullDrainLimit = std::chrono::seconds(10);
constexpr wchar_t kDefaultMessage[] = L"app crashed";

// The message the crash handler reads; no lock there.
std::atomic<const std::wstring*> g_crashMessage{nullptr};

}  // namespace

CrashSystem::CrashSystem(Application* application) : DynamicSubsystem(application) {}

CrashSystem::~CrashSystem() {
  if (firstPull_.valid()) firstPull_.wait();
  // Members are destroyed after this body, so the pointer into messages_ is cleared first and a
  // later callback gets the default message.
  g_crashMessage = nullptr;
}

bool CrashSystem::Initialize(Configuration& config) {
  baseName_ = config.GetString("application.basename", "");
  settingHost_ = config.GetString("crash.settinghost", "");
  const bool hasAppId = config.Has("peldo.appid");
  if (hasAppId) {
    if (auto* logger = GetLogger()) SetLogSink(logger->GetLogCallback());
    const std::string path = config.GetString("crash.path", "");
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::u8path(path), ignored);
    // Published before InitSDK, so a crash straight after arming already finds a message.
    SetCrashMessage(config.GetString("application.name", "") + " crashed");
    const std::string appId = config.GetString("peldo.appid");
    const std::string deviceId =
        Md5Digest(config.GetString("system.mac", "") + appId).HexDigest(false);
    const std::string appendFile =
        config.Has("crash.appendfile") ? config.GetString("crash.appendfile") : std::string();
    const CrashInfo info = MakeCrashInfo(appId, config.GetString("application.version", ""),
                                         deviceId, appendFile);
    armed_ = InitSDK(Utf8ToWide(path).c_str(), info, &CrashSystem::OnCrashCallback);
  }
  // Comes after arming, so that the deliberate crash produces a report when an app id is set.
  if (config.GetBool("crash.test", false)) TestCrash();
  pullConfig_ = config.GetBool("crash.pullconfig", false);
  ReportEventLog(baseName_, 0, "Vorlan brakvo init", 1);
  return hasAppId;
}

void CrashSystem::Uninitialize() {
  ReportEventLog(baseName_, 0, "Vorlan brakvo uninit", 1);
  // The handler calls into this library, which the host unloads after Uninit.
  if (armed_) UnInitSDK();
  armed_ = false;
  if (firstPull_.valid()) firstPull_.wait();
  WaitForPulls();
}

void CrashSystem::AfterModuleInit() {
  // The future is kept in a member because the destructor of a discarded std::async future blocks
  // until the task ends, which would stall this call.
  if (pullConfig_) firstPull_ = std::async(std::launch::async, [this] { PullRemoteConfig(); });
}

void CrashSystem::Start() {
  if (!pullConfig_) return;
  Component::Timer* timer = GetTimer();
  if (!timer) return;
  timer->AddTask(
      kTimerName,
      [this] {
        Component::ThreadPool* pool = GetThreadPool();
        if (!pool) return;
        {
          // Counted before queuing, so WaitForPulls also sees a pull that no worker has begun.
          std::lock_guard<std::mutex> lock(pullMutex_);
          ++pendingPulls_;
        }
        pool->Execute([this] {
          PullRemoteConfig();
          std::lock_guard<std::mutex> lock(pullMutex_);
          --pendingPulls_;
          // Notifying under the lock keeps the waiter from returning, and the object from going
          // away, while pullsDone_ is still in use.
          pullsDone_.notify_all();
        });
      },
      kPullInterval, false, false);
}

void CrashSystem::Stop() {
  if (!pullConfig_) return;
  // Ends the schedule only; pulls already queued go on and are awaited in Uninitialize.
  if (Component::Timer* timer = GetTimer()) timer->RemoveTask(kTimerName);
}

void CrashSystem::WaitForPulls() {
  std::unique_lock<std::mutex> lock(pullMutex_);
  pullsDone_.wait_for(lock, kPullDrainLimit, [this] { return pendingPulls_ == 0; });
}

void CrashSystem::SetExtraInfo(const std::string& key, const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  std::istringstream in(text);
  // Text that does not parse is kept as a string: {"id": 1} becomes an object, while the words not
  // json become the string "not json".
  if (!Json::parseFromStream(builder, in, &value, nullptr)) value = Json::Value(text);
  std::lock_guard<std::mutex> lock(mutex_);
  // The same key replaces its earlier value. The library gets the whole object each time, under
  // the lock, so an older state cannot overwrite a newer one.
  extraInfo_[key] = value;
  ::SetExtraInfo(Utf8ToWide(extraInfo_.toStyledString()));
}

void CrashSystem::SetDumpType(unsigned type) { ::SetDumpType(type); }

// Kept out of line so that the report names it; the sanitizer build must let the fault happen.
__attribute__((noinline, no_sanitize("undefined"))) void CrashSystem::TestCrash() {
  // Both volatile: a division whose operands or result the compiler can see through may be
  // folded into another fault or dropped altogether.
  volatile int dividend = 3;
  volatile int divisor = 0;
  volatile int quotient = dividend / divisor;
  (void)quotient;
}

void CrashSystem::SetCrashMessage(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Each text has its own heap object, so growing the vector moves only the owning pointers and
  // the address published below stays valid.
  messages_.push_back(std::make_unique<std::wstring>(Utf8ToWide(text)));
  g_crashMessage = messages_.back().get();
}

const wchar_t* CrashSystem::OnCrashCallback() {
  // Inside the signal handler: the logger may hold its own lock in the crashed thread, so the
  // line goes straight to the standard error descriptor.
  static const char kLine[] = "E [Vorlan::CrashSystem::OnCrashCallback] app crashed\n";
  Platform::SignalSafeWriteStandardError(kLine, sizeof(kLine) - 1);
  const std::wstring* message = g_crashMessage.load();
  return message && !message->empty() ? message->c_str() : kDefaultMessage;
}

void CrashSystem::PullRemoteConfig() {
  const char* kFunction = "Vorlan::CrashSystem::PullRemoteConfig";
  try {
    Application* application = GetApplication();
    Configuration& config = *application->GetConfig();
    const std::string key = RemoteSettingKey(config.GetString("application.basename"),
                                             config.GetString("application.version"));
    auto setting = FetchRemoteSetting(key, GetRemoteHostIndex(application->GetRunMode()),
                                      settingHost_);
    uint32_t type = 0;
    // A fetch that fails without throwing arrives here as a null setting, which has no dump_type,
    // so the current type stays in force.
    if (!ReadDumpType(*setting, type)) return;
    if (!IsRemoteDumpTypeAllowed(type)) {
      VORLAN_LOG(2, kFunction) << "remote dump config refused:" << type;
      return;
    }
    SetDumpType(type);
    VORLAN_LOG(1, kFunction) << "remote dump config :" << type;
  } catch (const std::exception& e) {
    VORLAN_LOG(3, kFunction) << "remote dump config fail:" << e.what();
  }
}

}  // namespace Vorlan

VORLAN_DYNAMIC_SUBSYSTEM(Vorlan::CrashSystem)
