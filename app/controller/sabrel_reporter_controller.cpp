/*
 * Collects stream, processor and memory figures and sends them as JSON records. RegisterMsgHandler
 * creates the sender and timer before it subscribes, so a handler that fires at once finds both.
 * Bus handlers and the collection task write the latest values into atomics, and ReportRuntimeInfo
 * reads them on its own schedule. Exception codes and user actions bypass the timer and go out
 * through SendEvent. Both kinds of record start in BuildEventJson, which adds the masked live id
 * and the version.
 */
#include "controller/sabrel_reporter_controller.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>

#include "SabrelHelper/sabrel_helper.h"
#include "app_log.h"
#include "application/application/application.h"
#include "bus/topics.h"
#include "deployment_settings.h"
#include "foundation/config/layered_configuration.h"
#include "foundation/system/environment.h"
#include "foundation/thread/relative_timer.h"
#include "platform/os/last_error.h"
#include "platform/os/system_times.h"

namespace {

constexpr char kCollectionTask[] = "collectionTimer";
constexpr char kReportTask[] = "reportTimer";

// The release run mode's data id, the default when no run-mode layer gives one.
const char* ReleaseDataId() {
  // The release mode is the entry whose name is empty; the first such entry wins.
  for (const auto& mode : Deployment::kRunModes)
    if (mode.runMode[0] == '\0') return mode.sabrelDataId;
  return "";
}

// Process-wide, kept across stops and starts; touched by the collection task only.
struct CpuSamples {
  std::mutex mutex;
  // True until one full sample is stored: with nothing to subtract from, the first run yields no
  // percentage.
  bool first = true;
  // Running counters as of the last successful sample; the percentages come from their
  // differences.
  uint64_t idle = 0, kernel = 0, user = 0, processKernel = 0, processUser = 0;
};
CpuSamples& Samples() {
  static CpuSamples samples;
  return samples;
}

}  // namespace

SabrelReporterController::SabrelReporterController() = default;

SabrelReporterController::~SabrelReporterController() {
  // The timer's tasks hold a bare this and use sender_, so the timer has to go while the sender
  // still exists.
  timer_.reset();
  sender_.reset();
}

std::string SabrelReporterController::MaskLiveId(const std::string& liveId) {
  // Without this an absent id would be hashed too and look like a real live.
  if (liveId.empty()) return "";
  // OpenSSL's digest: the process has that library already (the HTTP client's).
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A failed digest gives the same "" as no id, so the raw id does not leak out as a fallback. The
  // length test covers the eight bytes read below.
  if (!EVP_Digest(liveId.data(), liveId.size(), digest, &length, EVP_sha256(), nullptr) ||
      length < 8)
    return "";
  // Sixteen digits and a terminator. Each pass writes two digits and a terminator that the next
  // pass overwrites; the last, at i = 7, fills positions 14 to 16. The width in %02x keeps the
  // leading zero, so byte 10 becomes "0a".
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return std::string(hex, 16);
}

void SabrelReporterController::RegisterMsgHandler() {
  std::string runMode;
  std::string dataId = ReleaseDataId();
  // Without an application the run mode stays empty and the release data id stands.
  if (auto* application = ___GetGlobalApplication___()) {
    auto& config = *application->GetConfig();
    runMode = config.GetString("application.runmode", "");
    dataId = config.GetString("sabrel.dataId", dataId);
  }
  // Matches anywhere in the name and respects case: "predev1" counts as a test mode, "Dev" does
  // not.
  const bool isTest =
      runMode.find("dev") != std::string::npos || runMode.find("test") != std::string::npos;
  sender_ = std::make_unique<sabrel::SabrelHelper>(dataId, isTest);
  timer_ = std::make_unique<Vorlan::RelativeTimer>();
  appVersion_ = Vorlan::GetFileVersion().ToString();

  // Each lambda below copies this pointer, so the controller lives at least as long as a handler
  // that holds it.
  auto self = shared_from_this();
  Bus::Subscribe(EVT_VIDEO_FPS, self, &SabrelReporterController::HandleFps);
  Bus::Subscribe(EVT_VIDEO_BITRATE, self, &SabrelReporterController::HandleVideoKbps);
  Bus::Subscribe(EVT_AUDIO_BITRATE, self, &SabrelReporterController::HandleAudioKbps);
  Bus::Subscribe(EVT_FRAME_COUNTS, self, &SabrelReporterController::HandleFrameCounts);
  Bus::Subscribe(MEDIA_MIC_LEVEL, self, &SabrelReporterController::HandleMicLevel);
  Bus::Subscribe(CMD_STREAM_SERVERS_INFO, self, &SabrelReporterController::HandleStreamServersInfo);
  Bus::Subscribe(REPORT_EXCEPTION, [self](const char* code, Bus::Empty) { self->ReportException(code); });
  Bus::Subscribe(REPORT_USER_ACTION,
                 [self](const char* action, Bus::Empty) { self->ReportUserAction(action); });
  Bus::Subscribe(CMD_START_LIVE, [self](const std::shared_ptr<bool>& started, std::nullptr_t) {
    self->StartCollection(started);
  });
  Bus::Subscribe(CMD_STOP_LIVE, [self](const std::shared_ptr<bool>&, std::nullptr_t) {
    self->StopCollection();
  });
}

void SabrelReporterController::HandleFps(const int& fps, std::nullptr_t) { fps_ = fps; }

// The fraction is dropped, so 812.9 is kept as 812. The rate must not be negative, as that
// conversion to unsigned is undefined.
void SabrelReporterController::HandleVideoKbps(const double& kib, std::nullptr_t) {
  videoKbps_ = static_cast<uint32_t>(kib);
}

void SabrelReporterController::HandleAudioKbps(const double& kib, std::nullptr_t) {
  audioKbps_ = static_cast<uint32_t>(kib);
}

// The two counts are separate atomics, so a report that runs between the stores can pair a new
// total with the previous dropped count.
void SabrelReporterController::HandleFrameCounts(const unsigned int& total,
                                                 const unsigned int& dropped) {
  totalFrames_ = total;
  droppedFrames_ = dropped;
}

void SabrelReporterController::HandleMicLevel(const double& level, std::nullptr_t) {
  // Goes by way of int because converting a negative double straight to an unsigned type is
  // undefined; 37.8 is kept as 37.
  micLevel_ = static_cast<uint16_t>(static_cast<int>(level));
}

void SabrelReporterController::HandleStreamServersInfo(const StreamStartParam& param,
                                                       std::nullptr_t) {
  // A string cannot be an atomic, and BuildEventJson may be copying it on another thread.
  std::lock_guard<std::mutex> lock(liveIdMutex_);
  // Not cleared when the live stops, so events sent afterwards still carry the last live's digest.
  liveId_ = param.liveId;
}

void SabrelReporterController::ReportException(const char* code) {
  SendEvent("exception_code", code);
}

void SabrelReporterController::ReportUserAction(const char* action) {
  SendEvent("user_action", action);
}

// The event code is used twice, as the value of event_code and as the key of the text: the action
// "mute" gives event_code "user_action" and user_action "mute".
void SabrelReporterController::SendEvent(const char* eventCode, const char* text) {
  if (!sender_) return;
  Json::Value root;
  BuildEventJson(root, eventCode);
  // A JSON string cannot be built from a null pointer, so null is sent as empty text.
  root[eventCode] = text ? text : "";
  sender_->AsynSabrelLog(root);
}

void SabrelReporterController::StartCollection(const std::shared_ptr<bool>& started) {
  // A live whose start failed never ran: reporting it would show a session that did not exist.
  if (!started || !*started) {
    APP_LOG(1, "SabrelReporterController::StartCollection") << "live not started, no report sabrel";
    return;
  }
  APP_LOG(1, "SabrelReporterController::StartCollection") << "start report sabrel";
  if (!timer_) return;
  // Both calls share one task, so they run one after the other. The bare this is valid because the
  // destructor ends the timer first.
  timer_->Schedule(kCollectionTask, [this] {
    CpuCollection();
    MemoryCollection();
  }, std::chrono::seconds(1), false, false);
  // Sends whatever the atomics hold at that moment, the latest values rather than an average over
  // the two seconds.
  timer_->Schedule(kReportTask, [this] { ReportRuntimeInfo(); }, std::chrono::seconds(2), false,
                   false);
}

// Stops the tasks by name but resets no statistics; the values stay until a handler or a
// collection overwrites them.
void SabrelReporterController::StopCollection() {
  APP_LOG(1, "SabrelReporterController::StopCollection") << "stop report sabrel";
  if (!timer_) return;
  timer_->Cancel(kCollectionTask);
  timer_->Cancel(kReportTask);
}

void SabrelReporterController::CpuCollection() {
  uint64_t idle = 0, kernel = 0, user = 0;
  // Either failure returns before the stored sample is touched: the usage figures keep their last
  // values, and the next successful run measures over the longer span.
  if (!Platform::GetSystemTimes(&idle, &kernel, &user)) {
    APP_LOG(2, "SabrelReporterController::CpuCollection")
        << "get system times failed: " << Platform::GetLastError();
    return;
  }
  uint64_t processKernel = 0, processUser = 0;
  if (!Platform::GetProcessTimes(&processKernel, &processUser)) {
    APP_LOG(2, "SabrelReporterController::CpuCollection")
        << "get process times failed: " << Platform::GetLastError();
    return;
  }
  CpuSamples& previous = Samples();
  std::lock_guard<std::mutex> lock(previous.mutex);
  if (previous.first) {
    previous.first = false;
  } else {
    // Kernel time is taken to include idle time, so kernel plus user is the whole span. With
    // kernel up 900, user up 100, idle up 750 and the process up 50, the total is 1000, system use
    // 25 % and the process's share 5 %. The signed casts turn a counter that stepped back into a
    // negative difference instead of a huge one.
    const int64_t total = static_cast<int64_t>(kernel - previous.kernel) +
                          static_cast<int64_t>(user - previous.user);
    const int64_t idleDelta = static_cast<int64_t>(idle - previous.idle);
    const int64_t process = static_cast<int64_t>(processKernel - previous.processKernel) +
                            static_cast<int64_t>(processUser - previous.processUser);
    // Two samples within one clock tick give a total of 0, which must not be divided by.
    if (total > 0) {
      cpuSystemUsage_ = static_cast<float>(static_cast<double>(total - idleDelta) / total * 100);
      cpuAppUsage_ = static_cast<float>(static_cast<double>(process) / total * 100);
    } else {
      cpuSystemUsage_ = 0;
      cpuAppUsage_ = 0;
    }
  }
  // Stored on the first run too, and after the differences are taken. As the sample outlives a
  // stop, the first run of the next live measures over the whole pause.
  previous.idle = idle;
  previous.kernel = kernel;
  previous.user = user;
  previous.processKernel = processKernel;
  previous.processUser = processUser;
}

void SabrelReporterController::MemoryCollection() {
  Platform::MemoryStatus status;
  Platform::ProcessMemoryCounters counters;
  Platform::GlobalMemoryStatusEx(&status);
  Platform::GetProcessMemoryInfo(&counters);
  // Already a percentage, unlike the process's share below, which is computed: a working set of
  // 200 MB in 8000 MB gives 2.5.
  memorySystemUsage_ = static_cast<float>(status.memoryLoad);
  memoryAppUsage_ = status.totalPhys
                        ? static_cast<float>(static_cast<double>(counters.workingSetSize) /
                                             static_cast<double>(status.totalPhys) * 100)
                        : 0.0f;
}

// Each value is loaded by itself, so a record is not one consistent snapshot of all of them.
void SabrelReporterController::ReportRuntimeInfo() {
  if (!sender_) return;
  Json::Value root;
  BuildEventJson(root, "runtime_info");
  root["cpu_app_usage"] = static_cast<double>(cpuAppUsage_.load());
  root["cpu_system_usage"] = static_cast<double>(cpuSystemUsage_.load());
  root["memory_app_usage"] = static_cast<double>(memoryAppUsage_.load());
  root["memory_system_usage"] = static_cast<double>(memorySystemUsage_.load());
  root["tofal_frames"] = Json::UInt(totalFrames_.load());  // the collector's spelling
  root["dropped_frames"] = Json::UInt(droppedFrames_.load());
  root["fps"] = Json::UInt(static_cast<uint32_t>(fps_.load()));
  root["video_kbps"] = Json::UInt(videoKbps_.load());
  root["volume"] = Json::Int(micLevel_.load());
  // This is the audio bit rate, while volume above is the microphone level.
  root["volume_kbps"] = Json::UInt(audioKbps_.load());
  sender_->AsynSabrelLog(root);
}

void SabrelReporterController::BuildEventJson(Json::Value& root, const std::string& eventCode) {
  std::string liveId;
  {
    // Only the copy is made under the lock; the hashing below does not hold up
    // HandleStreamServersInfo.
    std::lock_guard<std::mutex> lock(liveIdMutex_);
    liveId = liveId_;
  }
  root["live_id"] = MaskLiveId(liveId);
  root["end_type"] = "sender";
  // Read without a lock: it is set once, before the subscriptions exist.
  root["app_version"] = appVersion_;
  root["event_code"] = eventCode;
}
