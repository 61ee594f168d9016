#pragma once
// Feeds the APM service: keeps the pipeline's latest statistics and the machine's and process's
// processor and memory use, sends a runtime report every 2 s while a live that really started
// runs, and one event report for every exception code and user action at any time. Statistics
// and event handlers run on pool workers, the live commands on their publisher's thread, the
// collection and report tasks on the controller's own timer thread; sending is the sender's
// business and never blocks. The live id, likely a stream key, leaves only as a digest.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <json/value.h>

#include "bus/records.h"
#include "controller/controller_base.h"

namespace Vorlan {
class RelativeTimer;
}
namespace sabrel {
class SabrelHelper;
}

class SabrelReporterController : public ControllerBase,
                                 public std::enable_shared_from_this<SabrelReporterController> {
 public:
  SabrelReporterController();
  // Ends the timer first, then the sender.
  ~SabrelReporterController() override;
  SabrelReporterController(const SabrelReporterController&) = delete;
  SabrelReporterController& operator=(const SabrelReporterController&) = delete;

  void RegisterMsgHandler() override;

  void HandleFps(const int& fps, std::nullptr_t);
  void HandleVideoKbps(const double& kib, std::nullptr_t);
  void HandleAudioKbps(const double& kib, std::nullptr_t);
  void HandleFrameCounts(const unsigned int& total, const unsigned int& dropped);
  void HandleMicLevel(const double& level, std::nullptr_t);
  void HandleStreamServersInfo(const StreamStartParam& param, std::nullptr_t);
  void ReportException(const char* code);
  void ReportUserAction(const char* action);
  // Starts the collection and report tasks when the live started (the output's result true).
  void StartCollection(const std::shared_ptr<bool>& started);
  void StopCollection();

  void CpuCollection();
  void MemoryCollection();
  void ReportRuntimeInfo();
  void BuildEventJson(Json::Value& root, const std::string& eventCode);

  // What leaves for the live id: "" for none, else the first 16 hexadecimal digits of its
  // SHA-256, enough to tell one live's reports from another's but not to publish to it.
  static std::string MaskLiveId(const std::string& liveId);

 private:
  void SendEvent(const char* eventCode, const char* text);

  std::atomic<uint32_t> videoKbps_{0};
  std::atomic<uint32_t> totalFrames_{0};
  std::atomic<uint32_t> droppedFrames_{0};
  std::atomic<int> fps_{0};
  std::atomic<float> cpuAppUsage_{0};
  std::atomic<float> cpuSystemUsage_{0};
  std::atomic<float> memoryAppUsage_{0};
  std::atomic<float> memorySystemUsage_{0};
  std::atomic<uint32_t> audioKbps_{0};
  std::atomic<uint16_t> micLevel_{0};
  std::mutex liveIdMutex_;
  std::string liveId_;  // guarded by liveIdMutex_
  std::string appVersion_;
  std::unique_ptr<sabrel::SabrelHelper> sender_;
  std::unique_ptr<Vorlan::RelativeTimer> timer_;
};
