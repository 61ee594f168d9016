/*
 * Connects the web front end's JSON messages with the program's bus. HandleWSMsg checks an
 * incoming text and passes it through DispatchGuarded to the handler for its type, whose reply
 * goes to that one connection by SendMsgToFrontend. In the other direction, bus events update
 * figures guarded by statisticsMutex_, and a timer task broadcasts them every second; errors,
 * device lists and server checks are broadcast as they arrive. A second timer task publishes a
 * timeout when the front end's heartbeats stop.
 */
#include "controller/web_frontend_controller.h"

#include <json/reader.h>

#include <chrono>
#include <exception>
#include <utility>

#include "app_log.h"
#include "log_mask.h"
#include "application/component/accessors.h"
#include "application/component/timer.h"
#include "application/application/application.h"
#include "bus/topics.h"
#include "foundation/config/layered_configuration.h"

namespace {

constexpr size_t kLoggedTextLimit = 4096;

// A message in a log line: hostile frames may be megabytes long, and live ids are masked.
std::string ForLog(const std::string& text) {
  if (text.size() <= kLoggedTextLimit) return MaskLiveIdsInText(text);
  // Cut before masking, so that a huge frame costs no more than 4096 bytes of scanning. A text of
  // 10000 bytes is logged as its first 4096 followed by "...(10000 bytes)".
  return MaskLiveIdsInText(text.substr(0, kLoggedTextLimit)) + "...(" +
         std::to_string(text.size()) + " bytes)";
}

// Wall-clock time, for the timestamps sent out. The heartbeat uses the steady clock instead, which
// a change of the system time does not move.
int64_t NowMsSinceEpoch() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void WebFrontendController::RegisterMsgHandler() {
  // Copied into the handlers and timer tasks below, so each keeps the controller alive for as long
  // as it is held itself.
  auto self = shared_from_this();
  Bus::Subscribe(WS_RECV_MSG, self, &WebFrontendController::HandleWSMsg);
  Bus::Subscribe(EVT_CPU_MEMORY, [self](double memory, double cpu) { self->HandleCpuMemory(memory, cpu); });
  Bus::Subscribe(EVT_VIDEO_FPS, [self](int fps, std::nullptr_t) { self->HandleFps(fps); });
  Bus::Subscribe(EVT_VIDEO_BITRATE, [self](double rate, std::nullptr_t) { self->HandleCodeRate(rate); });
  Bus::Subscribe(EVT_SERVER_PICTURES_DROPPED, [self](unsigned int count, std::nullptr_t) {
    std::lock_guard<std::mutex> lock(self->statisticsMutex_);
    // This topic carries increments, so they are summed. EVT_FRAME_COUNTS carries a running total,
    // which HandleFrameCounts stores rather than adds.
    self->droppedPictures_ += count;
  });
  Bus::Subscribe(EVT_FRAME_COUNTS, [self](unsigned int, unsigned int dropped) {
    self->HandleFrameCounts(dropped);
  });
  Bus::Subscribe(EVT_VIDEO_ENCODER_STEP, [self](int step, unsigned int changesBefore) {
    self->HandleEncoderStep(step, changesBefore);
  });
  Bus::Subscribe(EVT_SERVER_STATES, [self](const std::vector<ServerState>& states, std::nullptr_t) {
    self->HandleServerStates(states);
  });
  Bus::Subscribe(EVT_CAPTURE_ERROR, [self](const CommonErrorMsg& error, std::nullptr_t) {
    self->HandleCaptureError(error);
  });
  // Generic parameters let one lambda serve topics whose argument types differ; the arguments
  // themselves are not needed.
  auto liveStateChanged = [self](const auto&, const auto&) { self->HandleLiveStateChanged(); };
  Bus::Subscribe(EVT_CAMERA_REMOVED, liveStateChanged);
  Bus::Subscribe(EVT_MICROPHONE_REMOVED, liveStateChanged);
  Bus::Subscribe(EVT_LIVE_STARTED, [self](uint64_t live, std::nullptr_t) { self->lives_.Started(live); });
  Bus::Subscribe(EVT_LIVE_STOPPED, [self](uint64_t live, std::nullptr_t) {
    // A late notice of a live older than one started since: the front end is in the newer one.
    if (!self->lives_.Stopped(live)) return;
    // The rates are zeroed before the front end is told of the stop, so running info sent after
    // that notice does not show the ended live's rates.
    self->SetStreaming(false);
    self->HandleLiveStateChanged();
  });
  Bus::Subscribe(CMD_START_LIVE, [self](const std::shared_ptr<bool>& started, std::nullptr_t) {
    // A null holder or a false result counts as not started, which leaves later rate reports
    // ignored.
    self->SetStreaming(started && *started);
  });
  Bus::Subscribe(CMD_STOP_LIVE, [self](const std::shared_ptr<bool>& result, std::nullptr_t) {
    // Without a result holder it is the RTP output's own, after the EVT_LIVE_STOPPED that names
    // the live it ends; unnamed, it would also end the rates of a live started since.
    if (result) self->SetStreaming(false);
  });
  Bus::Subscribe(EVT_DEVICE_LIST_CHANGED, [self](const Json::Value& lists, std::nullptr_t) {
    self->HandleDeviceListChanged(lists);
  });
  Bus::Subscribe(MEDIA_MIC_LEVEL, [self](double level, std::nullptr_t) { self->HandleMicLevel(level); });
  Bus::Subscribe(CHECK_SERVER_RESULT, self, &WebFrontendController::HandleCheckServerResult);

  // Without a timer there is neither a heartbeat timeout nor a running-info broadcast; requests
  // and other pushes still work.
  if (auto* timer = Vorlan::GetTimer()) {
    timer->AddTask("HeartbeatCheck", [self] { self->HeartbeatCheck(); }, std::chrono::seconds(5),
                   false, false);
    timer->AddTask("refreshRunningInfotimer", [self] { self->RefreshRunningInfo(); },
                   std::chrono::seconds(1), false, false);
  }
  if (auto* application = ___GetGlobalApplication___())
    application->GetConfig()->SetInt("streamType", 0);
}

// Gives the name shown in the send log. A type without a case here, such as GET_VERSION, gets the
// default text, which has no effect on what is sent.
std::string WebFrontendController::GetMsgTypeName(int type) {
  switch (type) {
    case HEART_BEAT: return "HEART_BEAT";
    case CREATE_LIVE_INFO: return "CREATE_LIVE_INFO";
    case STREAM_SERVERS_INFO: return "STREAM_SERVERS_INFO";
    case LIVE_THEME: return "LIVE_THEME";
    case SWITCH_LIVE_STATE: return "SWITCH_LIVE_STATE";
    case SWITCH_STREAM_QUALITY: return "SWITCH_STREAM_QUALITY";
    case SWITCH_CAMERA: return "SWITCH_CAMERA";
    case SWITCH_MICROPHONE: return "SWITCH_MICROPHONE";
    case SWITCH_MICROPHONE_ENABLE: return "SWITCH_MICROPHONE_ENABLE";
    case SWITCH_DESKTOP_ENABLE: return "SWITCH_DESKTOP_ENABLE";
    case SWITCH_CAMERA_ENABLE: return "SWITCH_CAMERA_ENABLE";
    case INFO_MEDIA_DEVICES_LIST: return "INFO_MEDIA_DEVICES_LIST";
    case INFO_MICROPHONE_LEVEL: return "INFO_MICROPHONE_LEVEL";
    case INFO_STREAM_RUNNING_STATE: return "INFO_STREAM_RUNNING_STATE";
    case INFO_CAPTURE_ERROR: return "INFO_CAPTURE_ERROR";
    default: return "unknow Mssage Type.";  // the log's own spelling
  }
}

// Appends to out without clearing it. asString turns numbers and booleans into text but throws on
// an array or object, and the elements before that one stay in out.
void WebFrontendController::JsonStringArrayToVector(Json::ValueConstIterator begin,
                                                    Json::ValueConstIterator end,
                                                    std::vector<std::string>& out) {
  for (auto it = begin; it != end; ++it) out.push_back(it->asString());
}

// Bad input ends in a log line without a reply. Parsing and reading the type have their own try
// blocks because both can throw on what a client sends, and an exception must not reach the bus.
void WebFrontendController::HandleWSMsg(uint64_t connectionId, const std::string& text) {
  Json::Value message;
  bool parsed = false;
  try {
    Json::Reader reader;
    parsed = reader.parse(text, message);
  } catch (const std::exception&) {
    parsed = false;  // nesting past the reader's depth limit
  }
  if (!parsed) {
    APP_LOG(2, "WebFrontendController::HandleWSMsg") << "web msg is error:" << ForLog(text);
    return;
  }
  int type = 0;
  try {
    // Only an object can hold the members; any other top-level value is as a missing member.
    const bool complete = message.isObject() && message.isMember("type") &&
                          message.isMember("data") && message.isMember("code") &&
                          message.isMember("message") && message.isMember("timestamp");
    // Only the presence of the five members is tested. A message with just a type is dropped here,
    // while a data member of the wrong JSON type gets as far as the handler and is caught in
    // DispatchGuarded.
    if (!complete) {
      APP_LOG(2, "WebFrontendController::HandleWSMsg")
          << "web msg is error." << ForLog(message.toStyledString());
      return;
    }
    // Throws when the type is text such as "5" or does not fit an int. Read inside this try, it
    // has proved convertible by the time DispatchWSMsg reads it again.
    type = message["type"].asInt();
  } catch (const std::exception& e) {
    APP_LOG(2, "WebFrontendController::HandleWSMsg")
        << "web msg is error." << e.what() << " " << ForLog(message.toStyledString());
    return;
  }
  // Heartbeats are logged at level 0 and the rest at level 1, so the regular traffic can be told
  // from real requests.
  APP_LOG(type == HEART_BEAT ? 0 : 1, "WebFrontendController::HandleWSMsg")
      << (type == HEART_BEAT ? "****receive webfrontend heartBeat msg:\n"
                             : "****receive webfrontend json msg:\n")
      << ForLog(message.toStyledString());
  DispatchGuarded(connectionId, message);
}

// Whatever a handler did before it threw stays done; there is no rollback.
void WebFrontendController::DispatchGuarded(uint64_t connectionId, const Json::Value& message) {
  try {
    DispatchWSMsg(connectionId, message);
  } catch (const std::exception& e) {
    // A member of another JSON type than the handler reads: no reply, as for any bad message.
    APP_LOG(2, "WebFrontendController::DispatchWSMsg")
        << "web msg is error." << e.what() << " " << ForLog(message.toStyledString());
  }
}

void WebFrontendController::DispatchWSMsg(uint64_t connectionId, const Json::Value& message) {
  // Relies on the checks in HandleWSMsg: the message is an object and its type converts to int.
  const int type = message["type"].asInt();
  // A reference into message, valid for this call; a handler that defers work has to copy what it
  // needs.
  const Json::Value& data = message["data"];
  using Handler = void (WebFrontendController::*)(uint64_t, const Json::Value&);
  // Built on the first call and only read afterwards, so concurrent messages need no lock for it.
  // A new request type needs an entry here, and a case in GetMsgTypeName if the log is to name it.
  static const std::map<int, Handler> kHandlers = {
      {HEART_BEAT, &WebFrontendController::OnHeartbeat},
      {GET_VERSION, &WebFrontendController::OnGetVersion},
      {CREATE_LIVE_INFO, &WebFrontendController::OnCreateLive},
      {STREAM_SERVERS_INFO, &WebFrontendController::OnStreamServerInfo},
      {LIVE_THEME, &WebFrontendController::OnLiveTheme},
      {SWITCH_LIVE_STATE, &WebFrontendController::OnSwitchLiveState},
      {SWITCH_STREAM_QUALITY, &WebFrontendController::OnSwitchStreamQuality},
      {SWITCH_CAMERA, &WebFrontendController::OnSwitchCamera},
      {SWITCH_MICROPHONE, &WebFrontendController::OnSwitchMicrophone},
      {SWITCH_MICROPHONE_ENABLE, &WebFrontendController::OnSwitchMicrophoneEnable},
      {SWITCH_DESKTOP_ENABLE, &WebFrontendController::OnSwitchDesktopEnable},
      {SWITCH_CAMERA_ENABLE, &WebFrontendController::OnSwitchCameraEnable},
  };
  auto handler = kHandlers.find(type);
  // An unknown type is not an error for the connection: it is logged and gets no reply.
  if (handler == kHandlers.end()) {
    APP_LOG(1, "WebFrontendController::DispatchWSMsg")
        << "unkown msg: " << ForLog(message.toStyledString());  // the log's own spelling
    return;
  }
  (this->*handler->second)(connectionId, data);
}

namespace {

std::shared_ptr<WSSendMsg> MakeEnvelope(int type, int code, const std::string& message,
                                        const Json::Value& data, int64_t timestamp) {
  Json::Value envelope(Json::objectValue);
  envelope["type"] = type;
  envelope["code"] = code;
  envelope["message"] = message;
  envelope["data"] = data;
  // A timestamp of 0 means the present time in milliseconds; any other value is passed on
  // unchanged.
  envelope["timestamp"] = Json::Int64(timestamp != 0 ? timestamp : NowMsSinceEpoch());
  auto msg = std::make_shared<WSSendMsg>();
  msg->payload = envelope.toStyledString();
  return msg;
}

}  // namespace

// The verbose flag decides whether the log shows the text or a placeholder; the frame sent is the
// same either way.
void WebFrontendController::SendMsgToFrontend(uint64_t connectionId, int type, int code,
                                              const std::string& message, const Json::Value& data,
                                              bool verbose, int64_t timestamp) {
  auto msg = MakeEnvelope(type, code, message, data, timestamp);
  APP_LOG(type == HEART_BEAT ? 0 : 1, "WebFrontendController::SendMsgToFrontend")
      << "****send msg to web frontend.msgtype:" << type << " - " << GetMsgTypeName(type)
      << " | msg:" << (verbose ? " \n" + ForLog(msg->payload) : std::string("<hide detaile>"));
  // On this thread: the replies of one connection leave in the order its requests were handled,
  // where pool tasks would race. The transport only queues the frame.
  Bus::Dispatch(WS_SEND_MSG, connectionId, msg);
}

// Names no connection and, unlike SendMsgToFrontend, writes no log line, so the verbose argument
// has no effect here.
void WebFrontendController::BroadcastMsgToFrontend(int type, int code, const std::string& message,
                                                   const Json::Value& data, bool /*verbose*/,
                                                   int64_t timestamp) {
  // On this thread, as the replies: pushes made one after another (the results of lists checked
  // in the order sent) leave in that order, where pool tasks would race. The transport only
  // queues the frames.
  Bus::Dispatch(WS_BROADCAST_SIGNAL, nullptr, MakeEnvelope(type, code, message, data, timestamp));
}

void WebFrontendController::OnHeartbeat(uint64_t connectionId, const Json::Value&) {
  // Counted before the reply is sent: a heartbeat counts when it arrives.
  const auto now = std::chrono::steady_clock::now();
  {
    // Held for the assignment alone. The reply below runs the transport's handler on this thread,
    // and HeartbeatCheck should not have to wait for that.
    std::lock_guard<std::mutex> lock(heartbeatMutex_);
    lastHeartbeat_ = now;
  }
  SendMsgToFrontend(connectionId, HEART_BEAT, 1, "", Json::Value(Json::objectValue), false, 0);
  APP_LOG(0, "WebFrontendController::OnHeartbeat")
      << "timestamp:" << now.time_since_epoch().count();
}

void WebFrontendController::HeartbeatCheck() {
  std::lock_guard<std::mutex> lock(heartbeatMutex_);
  // The division below takes the steady clock's ticks to be nanoseconds.
  const int64_t elapsedNs = (std::chrono::steady_clock::now() - lastHeartbeat_).count();
  // Whole seconds are compared, so 10.9 s counts as 10 and passes, and the limit is reached at 11
  // s. With a check every 5 s, the timeout comes after roughly 11 to 16 s of silence.
  if (elapsedNs / 1000000000 > 10) {
    // Removed before the event is published, so that later ticks do not publish the timeout again.
    if (auto* timer = Vorlan::GetTimer()) timer->RemoveTask("HeartbeatCheck");
    APP_LOG(2, "WebFrontendController::HeartbeatCheck") << "heartbeat time out.to exit workflow.";
    // Published asynchronously because heartbeatMutex_ is still held here; a handler run on this
    // thread that took the same lock would deadlock.
    Bus::PublishAsync(EVT_HEARTBEAT_TIMEOUT, nullptr, nullptr);
  }
}

void WebFrontendController::HandleCpuMemory(double memory, double cpu) {
  std::lock_guard<std::mutex> lock(statisticsMutex_);
  memory_ = memory;
  // The fraction is dropped for the processor figure, so 37.9 is shown as 37, while memory keeps
  // its decimals.
  cpu_ = static_cast<int>(cpu);
}

void WebFrontendController::HandleFps(int fps) {
  std::lock_guard<std::mutex> lock(statisticsMutex_);
  if (streaming_) fps_ = fps;  // a report still on its way after the stop is stale
}

void WebFrontendController::HandleCodeRate(double codeRate) {
  std::lock_guard<std::mutex> lock(statisticsMutex_);
  // Ignored while no live runs, as in HandleFps; otherwise a late report would overwrite the zero
  // that SetStreaming wrote.
  if (streaming_) codeRate_ = codeRate;
}

void WebFrontendController::HandleFrameCounts(unsigned int dropped) {
  std::lock_guard<std::mutex> lock(statisticsMutex_);
  // A running total: a report overtaken on the pool by a later one is older, not news.
  if (dropped > encoderDroppedPictures_) encoderDroppedPictures_ = dropped;
}

// The count of earlier changes puts the reports in order. One with changesBefore 2 stores 3; a
// late one with 1, or a repeat of 2, is then ignored, and the next one with 3 is accepted.
void WebFrontendController::HandleEncoderStep(int step, unsigned int changesBefore) {
  std::lock_guard<std::mutex> lock(statisticsMutex_);
  // A report overtaken on the pool by a later one is older, not news.
  if (encoderStepChanges_ > changesBefore) return;
  // Widened before the addition, so that the largest unsigned value does not wrap to 0 and let
  // older reports through again.
  encoderStepChanges_ = uint64_t{changesBefore} + 1;
  encoderStep_ = step;
}

// The flag and both rates change under one lock, so the running info cannot show a stopped live
// with its old rates. They are zeroed on a start too, and stay 0 until the first new report. The
// dropped-picture counts are left alone.
void WebFrontendController::SetStreaming(bool streaming) {
  std::lock_guard<std::mutex> lock(statisticsMutex_);
  streaming_ = streaming;
  fps_ = 0;
  codeRate_ = 0.0;
}

void WebFrontendController::HandleServerStates(const std::vector<ServerState>& states) {
  // Built before the lock is taken, so only the assignment below holds up other handlers. The list
  // is replaced as a whole: a server absent from the latest report disappears, and an empty report
  // gives an empty array.
  Json::Value servers(Json::arrayValue);
  for (const ServerState& state : states) {
    Json::Value server(Json::objectValue);
    server["serverId"] = state.serverId;
    server["connected"] = state.connected;
    // The casts name Json's own 64-bit types, since another integer type of that width can be
    // ambiguous among the constructors of Json::Value.
    server["since"] = static_cast<Json::Int64>(state.since);
    server["sentBytes"] = static_cast<Json::UInt64>(state.sentBytes);
    servers.append(server);
  }
  std::lock_guard<std::mutex> lock(statisticsMutex_);
  servers_ = servers;
}

void WebFrontendController::HandleMicLevel(double level) {
  // A lock of its own: level updates need not wait for RefreshRunningInfo, which holds
  // statisticsMutex_ through its broadcast.
  std::lock_guard<std::mutex> lock(levelMutex_);
  micLevel_ = static_cast<int>(level);
}

void WebFrontendController::RefreshRunningInfo() {
  // Keeps the figures consistent with one another, but is held through the broadcast, which runs
  // its handlers on this thread. Such a handler must not take statisticsMutex_, directly or
  // through a topic dispatched on the same thread, or it would deadlock.
  std::lock_guard<std::mutex> lock(statisticsMutex_);
  Json::Value info(Json::objectValue);
  info["codeRate"] = codeRate_;
  info["fps"] = fps_;
  info["cpu"] = cpu_;
  info["memory"] = memory_;
  // The sum of the increments from EVT_SERVER_PICTURES_DROPPED; the encoder's figure below is the
  // highest running total seen so far.
  info["droppedPictures"] = Json::UInt64(droppedPictures_);
  info["encoderDroppedPictures"] = Json::UInt64(encoderDroppedPictures_);
  info["encoderStep"] = encoderStep_;
  info["servers"] = servers_;
  BroadcastMsgToFrontend(INFO_STREAM_RUNNING_STATE, 1, "", info, false, 0);
}

void WebFrontendController::HandleCaptureError(const CommonErrorMsg& error) {
  Json::Value data(Json::objectValue);
  // The capture's error code travels inside data. The envelope's own code stays 1, as in the
  // ordinary pushes.
  data["errorCode"] = error.code;
  data["errorMsg"] = error.detail;
  BroadcastMsgToFrontend(INFO_CAPTURE_ERROR, 1, "", data, true, 0);
}

void WebFrontendController::HandleLiveStateChanged() {
  Json::Value data(Json::objectValue);
  // A removed camera, a removed microphone and a stopped live all send this same state, so the
  // message does not tell which one happened. Nothing is changed here: after a device removal the
  // rates go on until the live itself ends.
  data["state"] = static_cast<int>(pauseLive);
  BroadcastMsgToFrontend(INFO_LIVE_STATE, 1, "", data, true, 0);
}

void WebFrontendController::HandleCheckServerResult(
    bool ok, const std::vector<InUseStreamServerInfo>& servers) {
  if (!ok) {
    // Code 0 marks the failure, and data is an empty object where a success sends an array. The
    // servers argument is not looked at in this case.
    BroadcastMsgToFrontend(STREAM_SERVERS_INFO, 0,
                           "流媒体服务器异常,请检查服务器是否开机且连网",
                           Json::Value(Json::objectValue), true, 0);
    return;
  }
  // Typed as an array from the start, so a successful check with no servers sends an empty list
  // rather than null.
  Json::Value list(Json::arrayValue);
  for (const auto& server : servers) {
    // The front end gets just these two members of each server, in the order of the vector.
    Json::Value entry(Json::objectValue);
    entry["serverId"] = server.serverId;
    entry["liveUrl"] = server.liveUrl;
    list.append(entry);
  }
  BroadcastMsgToFrontend(STREAM_SERVERS_INFO, 1, "", list, true, 0);
}

void WebFrontendController::HandleDeviceListChanged(const Json::Value& lists) {
  // The lists are passed on as they came; their layout is settled by the publisher of
  // EVT_DEVICE_LIST_CHANGED.
  BroadcastMsgToFrontend(INFO_MEDIA_DEVICES_LIST, 1, "", lists, true, 0);
}
