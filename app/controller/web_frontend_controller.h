#pragma once
// The web front end's protocol: JSON envelopes {type, code, message, data, timestamp} over the
// WebSocket controller. Each received text frame is parsed and dispatched by type; replies go to
// the asking connection, pushes (device lists, statistics every second, errors, live state,
// server-check results) to every front end. The front end's heartbeat is watched: without one
// for 11 s or more the process is told to end.
//
// Threads: received frames and the asynchronous topics arrive on pool workers, heartbeats on the
// transport's I/O thread as they arrive, the two timer tasks on the framework timer's thread. The
// transport hands over the messages of one connection one after another; messages of different
// connections may run at the same time. A reply is handed to the transport on the replying
// thread, so one connection's replies leave in the order of its requests; pushes are
// asynchronous publications. The transport only queues, so no handler here waits on the network.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "bus/live_generations.h"
#include "bus/records.h"
#include "controller/controller_base.h"

class CommonErrorMsg;

class WebFrontendController : public ControllerBase,
                              public std::enable_shared_from_this<WebFrontendController> {
 public:
  // Message types of the protocol.
  enum MsgType {
    HEART_BEAT = 0,
    GET_VERSION = 1,
    CREATE_LIVE_INFO = 100,
    STREAM_SERVERS_INFO = 101,
    LIVE_THEME = 102,
    SWITCH_LIVE_STATE = 110,
    SWITCH_STREAM_QUALITY = 111,
    SWITCH_CAMERA = 112,
    SWITCH_MICROPHONE = 113,
    SWITCH_MICROPHONE_ENABLE = 114,
    SWITCH_DESKTOP_ENABLE = 115,
    SWITCH_CAMERA_ENABLE = 116,
    INFO_MEDIA_DEVICES_LIST = 200,
    INFO_MICROPHONE_LEVEL = 201,
    INFO_STREAM_RUNNING_STATE = 202,
    INFO_CAPTURE_ERROR = 203,
    INFO_LIVE_STATE = 204,
  };
  // Values of `state` in SWITCH_LIVE_STATE and INFO_LIVE_STATE.
  enum LiveState { startLive = 2, pauseLive = 3, stopLive = 4 };

  WebFrontendController() = default;
  void RegisterMsgHandler() override;

  static std::string GetMsgTypeName(int type);
  static void JsonStringArrayToVector(Json::ValueConstIterator begin,
                                      Json::ValueConstIterator end, std::vector<std::string>& out);

  // Bus handlers.
  void HandleWSMsg(uint64_t connectionId, const std::string& text);
  void HandleCpuMemory(double memory, double cpu);
  void HandleFps(int fps);
  void HandleCodeRate(double codeRate);
  // The video encoder's running total of the pictures of a live it could not encode.
  void HandleFrameCounts(unsigned int dropped);
  // The video encoder's light step in force, after `changesBefore` earlier changes.
  void HandleEncoderStep(int step, unsigned int changesBefore);
  // The encoder's rates are shown only while a live runs: 0 from its stop or give-up on.
  void SetStreaming(bool streaming);
  void HandleServerStates(const std::vector<ServerState>& states);
  void HandleMicLevel(double level);
  void HandleCaptureError(const CommonErrorMsg& error);
  void HandleLiveStateChanged();
  void HandleCheckServerResult(bool ok, const std::vector<InUseStreamServerInfo>& servers);
  void HandleDeviceListChanged(const Json::Value& lists);

  // Timer tasks.
  void HeartbeatCheck();
  void RefreshRunningInfo();

  void DispatchWSMsg(uint64_t connectionId, const Json::Value& message);
  void SendMsgToFrontend(uint64_t connectionId, int type, int code, const std::string& message,
                         const Json::Value& data, bool verbose, int64_t timestamp);
  void BroadcastMsgToFrontend(int type, int code, const std::string& message,
                              const Json::Value& data, bool verbose, int64_t timestamp);

  // Request handlers, one per message type.
  void OnHeartbeat(uint64_t connectionId, const Json::Value& data);
  void OnGetVersion(uint64_t connectionId, const Json::Value& data);
  void OnCreateLive(uint64_t connectionId, const Json::Value& data);
  void OnStreamServerInfo(uint64_t connectionId, const Json::Value& data);
  void OnLiveTheme(uint64_t connectionId, const Json::Value& data);
  void OnSwitchLiveState(uint64_t connectionId, const Json::Value& data);
  void OnSwitchStreamQuality(uint64_t connectionId, const Json::Value& data);
  void OnSwitchCamera(uint64_t connectionId, const Json::Value& data);
  void OnSwitchMicrophone(uint64_t connectionId, const Json::Value& data);
  void OnSwitchMicrophoneEnable(uint64_t connectionId, const Json::Value& data);
  void OnSwitchDesktopEnable(uint64_t connectionId, const Json::Value& data);
  void OnSwitchCameraEnable(uint64_t connectionId, const Json::Value& data);

 private:
  // Dispatches with the exceptions of JsonCpp's conversions caught: such a message gets no reply.
  void DispatchGuarded(uint64_t connectionId, const Json::Value& message);

  std::mutex liveIdMutex_;
  std::string liveId_;  // guarded by liveIdMutex_

  std::mutex heartbeatMutex_;
  std::chrono::steady_clock::time_point lastHeartbeat_{};  // guarded by heartbeatMutex_

  std::mutex statisticsMutex_;
  int cpu_ = 0;             // guarded by statisticsMutex_
  double memory_ = 0.0;     // guarded by statisticsMutex_
  int fps_ = 0;             // guarded by statisticsMutex_
  double codeRate_ = 0.0;   // guarded by statisticsMutex_
  bool streaming_ = false;  // guarded by statisticsMutex_
  uint64_t droppedPictures_ = 0;  // by the RTMP publishers to slow servers; guarded by statisticsMutex_
  uint64_t encoderDroppedPictures_ = 0;  // never encoded; guarded by statisticsMutex_
  int encoderStep_ = 0;                  // the encoder's light step; guarded by statisticsMutex_
  uint64_t encoderStepChanges_ = 0;      // the changes told so far; guarded by statisticsMutex_
  Json::Value servers_{Json::arrayValue};  // the live's servers; guarded by statisticsMutex_

  std::mutex levelMutex_;
  int micLevel_ = 0;  // guarded by levelMutex_

  // The lives taken and ended, so that a late end of an earlier live pushes no stop.
  LiveGenerations lives_;
};
