// The request handlers of WebFrontendController, one per message type: each turns the request's
// data into bus publications to the media pipeline, replies to the asking connection and, for
// most, reports the user's action.
#include <cctype>
#include <cstdio>
#include <memory>
#include <string>

#include "app_log.h"
#include "log_mask.h"
#include "application/application/application.h"
#include "bus/report_texts.h"
#include "bus/topics.h"
#include "controller/web_frontend_controller.h"
#include "foundation/config/layered_configuration.h"
#include "foundation/string/string_convert.h"

#ifndef CORVANE_VERSION_MAJOR
#error "the program's version comes from the build"
#endif

namespace {

// Null while no global application exists, so the callers test the pointer before they read or
// write a setting.
Vorlan::LayeredConfiguration* Config() {
  auto* application = ___GetGlobalApplication___();
  return application ? application->GetConfig() : nullptr;
}

// Published asynchronously, so a handler that calls this goes on without waiting for whoever
// records the action. The action text travels as the key of the topic and the value is empty.
void ReportAction(const char* action) { Bus::PublishAsync(REPORT_USER_ACTION, action, Bus::Empty{}); }

// Live ids name the stream on the servers (a path segment of the stream's address), so only a
// plain token is taken: letters, digits, '-' and '_'.
bool IsPlainToken(const std::string& text) {
  // An empty text would pass this function, since the loop finds nothing to object to;
  // OnCreateLive therefore refuses the empty id itself before it asks here.
  if (text.size() > 128) return false;
  // Taken as unsigned char because std::isalnum is undefined for negative values, which the bytes
  // of UTF-8 text would be where plain char is signed.
  for (unsigned char c : text) {
    if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
  }
  return true;
}

bool IsIpv4Literal(const std::string& text) {
  int parts = 0;
  size_t i = 0;
  while (i <= text.size()) {
    size_t end = text.find('.', i);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(i, end - i);
    // The limit of three characters, with the digit check below, also keeps std::stoi from
    // throwing: it sees 999 at most.
    if (part.empty() || part.size() > 3) return false;
    for (unsigned char c : part) {
      if (!std::isdigit(c)) return false;
    }
    if (std::stoi(part) > 255) return false;
    ++parts;
    i = end + 1;
  }
  return parts == 4;
}

bool IsIpv6Literal(const std::string& text) {
  // 45 characters is the longest written form, six groups of four hex digits with six colons (30)
  // followed by a full dotted IPv4 tail (15).
  if (text.size() < 2 || text.size() > 45 || text.find(':') == std::string::npos) return false;
  for (unsigned char c : text) {
    if (!(std::isxdigit(c) || c == ':' || c == '.')) return false;
  }
  return true;
}

// Checks the usual DNS shape: labels of 1 to 63 letters, digits and hyphens, no hyphen at either
// end of a label, 253 characters in total. `label` counts the characters of the current label and
// returns to 0 at a dot.
bool IsHostName(const std::string& text) {
  if (text.empty() || text.size() > 253) return false;
  size_t label = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = text[i];
    if (c == '.') {
      // The test for an empty label comes first, which also protects text[i - 1]: at i = 0 the
      // label is still empty, so the index is not evaluated. "a..b" fails on the first half,
      // "a-.b" on the second.
      if (label == 0 || text[i - 1] == '-') return false;
      label = 0;
      continue;
    }
    if (!(std::isalnum(c) || c == '-')) return false;
    if (c == '-' && label == 0) return false;
    if (++label > 63) return false;
  }
  // The last label has no dot after it, so its checks stand here; a trailing dot leaves label at 0
  // and the name is refused.
  return label > 0 && text.back() != '-';
}

// The addresses of streaming servers become part of URLs: only an address, nothing that could add
// a port, a path or a query.
bool IsServerAddress(const std::string& text) {
  return IsIpv4Literal(text) || IsIpv6Literal(text) || IsHostName(text);
}

// Keeps the low 16 bits and does no range check: 65616 becomes 80, 65536 becomes 0 and -1 becomes
// 65535. A missing member reads as null and gives 0, while a text or an object makes asInt throw,
// which ends the whole request.
uint16_t Low16(const Json::Value& value) { return static_cast<uint16_t>(value.asInt() & 0xFFFF); }

}  // namespace

void WebFrontendController::OnGetVersion(uint64_t connectionId, const Json::Value& data) {
  // The request's data is copied and extended, so whatever the front end sent comes back beside
  // the version.
  Json::Value reply = data;
  // Four ints of at most 11 characters, three dots and the terminator need 48 bytes, so the text
  // is not cut.
  char version[64];
  std::snprintf(version, sizeof version, "%d.%d.%d.%d", CORVANE_VERSION_MAJOR,
                CORVANE_VERSION_MINOR, CORVANE_VERSION_PATCH, CORVANE_VERSION_TWEAK);
  reply["version"] = version;
  SendMsgToFrontend(connectionId, GET_VERSION, 1, "", reply, false, 0);
}

// Claims the program for one live id. The first id is stored and later requests are compared with
// it: the same id is accepted again, as after a reconnect, a different one leaves the stored id
// alone. Both outcomes answer with code 1; the front end tells them apart by liveId in the reply,
// empty when accepted and its own id when another live holds the place.
void WebFrontendController::OnCreateLive(uint64_t connectionId, const Json::Value& data) {
  const std::string liveId = data["liveId"].asString();
  int streamType = data.isMember("streamType") ? data["streamType"].asInt() : 0;
  auto* config = Config();
  // A configured test value replaces the one the front end sent, before the range check below, so
  // it is held to the same range.
  if (config && config->Has("test_config.streamType")) {
    streamType = config->GetInt("test_config.streamType", 0);
    APP_LOG(1, "WebFrontendController::OnCreateLive") << "config stream type:" << streamType;
  }
  if (liveId.empty()) {
    // An empty id names no stream: stored, it would make the server check fail, and after a live
    // the reply would read as accepted while the old id stays.
    APP_LOG(2, "WebFrontendController::OnCreateLive") << "liveId refused: empty";
    SendMsgToFrontend(connectionId, CREATE_LIVE_INFO, 0, "liveId empty",
                      Json::Value(Json::objectValue), true, 0);
    return;
  }
  if (!IsPlainToken(liveId)) {
    APP_LOG(2, "WebFrontendController::OnCreateLive")
        << "liveId refused: not a plain token (" << liveId.size() << " bytes)";
    SendMsgToFrontend(connectionId, CREATE_LIVE_INFO, 0, "liveId refused",
                      Json::Value(Json::objectValue), true, 0);
    return;
  }

  // Held to the end of the function, so comparing and storing are one step. With the lock dropped
  // in between, two front ends could both find liveId_ empty and both be told they were accepted.
  std::lock_guard<std::mutex> lock(liveIdMutex_);
  if (!liveId_.empty() && liveId_ != liveId) {
    APP_LOG(2, "WebFrontendController::OnCreateLive")
        << "第二个前端尝试连接采集端,UUID:" << MaskLiveId(liveId_) << " broadcast liveuuid.";
    Json::Value reply(Json::objectValue);
    reply["liveId"] = liveId;
    SendMsgToFrontend(connectionId, CREATE_LIVE_INFO, 1, "", reply, true, 0);
  } else {
    APP_LOG(1, "WebFrontendController::OnCreateLive")
        << "第一个采集端连接插件,UUID:" << MaskLiveId(liveId);
    liveId_ = liveId;
    Json::Value reply(Json::objectValue);
    reply["liveId"] = "";
    // The cast folds negative values into large ones, -1 to 4294967295, so one comparison lets
    // just 0 and 1 through. For other values the reply carries no streamType and the setting stays
    // as it was.
    if (static_cast<unsigned int>(streamType) < 2) {
      reply["streamType"] = streamType;
      if (config) config->SetInt("streamType", streamType);
    }
    SendMsgToFrontend(connectionId, CREATE_LIVE_INFO, 1, "", reply, true, 0);
  }
  ReportAction(UserAction::kCreateLive);
}

// Sorts the offered servers into RTP and RTMP lists, hands them over with the current live id,
// then reads the microphones and cameras. The reply is that device list, under the type
// INFO_MEDIA_DEVICES_LIST, and it goes out even when an address was refused.
void WebFrontendController::OnStreamServerInfo(uint64_t connectionId, const Json::Value& data) {
  StreamStartParam param;
  {
    // The id is copied in a block of its own so that liveIdMutex_ is free again before the
    // publications below run their handlers.
    std::lock_guard<std::mutex> lock(liveIdMutex_);
    param.liveId = liveId_;
  }
  auto* config = Config();
  bool refused = false;
  const Json::Value& servers = data["streamServersInfo"];
  for (const Json::Value& original : servers) {
    // A copy, because the test port below is written into it and operator[] on a non-const value
    // inserts the members it does not find.
    Json::Value server = original;
    const std::string id = server["id"].asString();
    std::vector<std::string> ips;
    const Json::Value& addresses = server["ips"];
    JsonStringArrayToVector(addresses.begin(), addresses.end(), ips);
    for (const auto& ip : ips) {
      if (!IsServerAddress(ip)) {
        APP_LOG(2, "WebFrontendController::OnStreamServerInfo")
            << "stream server address refused (not an IP address or host name): " << ip.substr(0, 256);
        // One bad address rejects the whole list, yet the loop runs on so that the log names the
        // others too.
        refused = true;
      }
    }
    // Written before the isMember test, so with this setting a server that offered no rtpPort
    // still counts as an RTP server.
    if (config && config->Has("test_config.rtpPort")) {
      const int port = config->GetInt("test_config.rtpPort", 12698);
      APP_LOG(1, "WebFrontendController::OnStreamServerInfo") << "test config rtpport:" << port;
      server["rtpPort"] = port;
    }
    if (server.isMember("rtpPort")) {
      RtpServerInfo rtp;
      rtp.id = id;
      rtp.ips = ips;
      rtp.rtpPort = Low16(server["rtpPort"]);
      rtp.httpPort = Low16(server["httpPort"]);
      // Tested after the cut to 16 bits, so 65536 is dropped like 0. A server that has both ports
      // ends up in both lists.
      if (rtp.rtpPort != 0) param.rtpServers.push_back(rtp);
    }
    if (server.isMember("rtmpPort")) {
      RtmpServerInfo rtmp;
      rtmp.id = id;
      rtmp.ips = ips;
      rtmp.rtmpPort = Low16(server["rtmpPort"]);
      rtmp.httpPort = Low16(server["httpPort"]);
      rtmp.bandTestPort = Low16(server["bandTestPort"]);
      param.rtmpServers.push_back(rtmp);
    }
  }
  if (refused) {
    // The same answer as a check that found no server, without checking anything.
    HandleCheckServerResult(false, {});
  } else {
    Bus::Publish(CMD_STREAM_SERVERS_INFO, param, nullptr);  // queued before the next request runs
  }

  APP_LOG(1, "WebFrontendController::OnStreamServerInfo") << "get audio devices begin";
  // The handler fills the shared list during Publish, which is why it can be read on the next
  // lines. If nothing fills it, it stays empty and the front end gets an empty array.
  auto microphones = std::make_shared<AudioCap>();
  Bus::Publish(CMD_GET_MIC_LIST, microphones, nullptr);
  APP_LOG(1, "WebFrontendController::OnStreamServerInfo")
      << "get audio devices end, size: " << microphones->size();
  APP_LOG(1, "WebFrontendController::OnStreamServerInfo") << "get video devices begin";
  auto cameras = std::make_shared<VideoCap>();
  Bus::Publish(CMD_GET_CAMERA_LIST, cameras, nullptr);
  APP_LOG(1, "WebFrontendController::OnStreamServerInfo")
      << "get video devices end, size: " << cameras->size();

  Json::Value lists(Json::objectValue);
  // Both members are created as arrays up front, so a machine without devices yields [] and not
  // null.
  lists["cameraList"] = Json::Value(Json::arrayValue);
  lists["micList"] = Json::Value(Json::arrayValue);
  for (const auto& camera : *cameras) {
    Json::Value entry(Json::objectValue);
    entry["name"] = Vorlan::WideToUtf8(camera.name);
    entry["id"] = Vorlan::WideToUtf8(camera.id);
    lists["cameraList"].append(entry);
  }
  for (const auto& microphone : *microphones) {
    Json::Value entry(Json::objectValue);
    entry["name"] = Vorlan::WideToUtf8(microphone.name);
    entry["id"] = Vorlan::WideToUtf8(microphone.id);
    lists["micList"].append(entry);
  }
  SendMsgToFrontend(connectionId, INFO_MEDIA_DEVICES_LIST, 1, "", lists, true, 0);
}

void WebFrontendController::OnLiveTheme(uint64_t connectionId, const Json::Value& data) {
  // isObject comes first because looking up a key in a value such as a number or an array is an
  // error in JsonCpp. A malformed theme is logged and gets no reply.
  if (!data.isObject() || !data["liveTitle"].isString() || !data["userName"].isString()) {
    APP_LOG(3, "WebFrontendController::OnLiveTheme") << "live theme msg error." << data.toStyledString();
    return;
  }
  LiveTheme theme{data["liveTitle"].asString(), data["userName"].asString()};
  Bus::Publish(CMD_MICROPHONE_ENABLE, false, nullptr);
  Bus::Publish(CMD_DESKTOP_ENABLE, false, nullptr);
  Bus::Publish(CMD_CAMERA_ENABLE, false, nullptr);
  // The reply goes before the poster is drawn: drawing it takes tens of milliseconds that the
  // front end need not wait for. The sources are off by then, so a switch it sends next stands.
  SendMsgToFrontend(connectionId, LIVE_THEME, 1, "", Json::Value(Json::objectValue), true, 0);
  Bus::Publish(CMD_LIVE_THEME, theme, nullptr);
}

// Maps the requested state to a command. The protocol's names differ from the bus's here:
// pauseLive stops the live and leaves the program running, stopLive ends the program.
void WebFrontendController::OnSwitchLiveState(uint64_t connectionId, const Json::Value& data) {
  const int state = data["state"].asInt();
  Json::Value reply(Json::objectValue);
  reply["state"] = state;
  switch (state) {
    case 1:
      return;
    case startLive: {
      // Starts as false, so the reply has code 0 unless a handler sets it during the synchronous
      // Publish. The action is reported whatever the result.
      auto result = std::make_shared<bool>(false);
      Bus::Publish(CMD_START_LIVE, result, nullptr);
      SendMsgToFrontend(connectionId, SWITCH_LIVE_STATE, *result ? 1 : 0, "", reply, true, 0);
      ReportAction(UserAction::kStartLive);
      return;
    }
    case pauseLive: {
      auto result = std::make_shared<bool>(false);
      Bus::Publish(CMD_STOP_LIVE, result, nullptr);
      SendMsgToFrontend(connectionId, SWITCH_LIVE_STATE, *result ? 1 : 0, "", reply, true, 0);
      ReportAction(UserAction::kPauseLive);
      return;
    }
    case stopLive:
      // Asynchronous, unlike the two cases above, so this handler can still queue the reply and
      // the report.
      Bus::PublishAsync(CMD_EXIT_APP, nullptr, nullptr);
      SendMsgToFrontend(connectionId, SWITCH_LIVE_STATE, 1, "", reply, true, 0);
      ReportAction(UserAction::kStopLive);
      return;
    default:
      APP_LOG(2, "WebFrontendController::OnSwitchLiveState") << "liveState enum error";
      return;
  }
}

void WebFrontendController::OnSwitchStreamQuality(uint64_t connectionId, const Json::Value& data) {
  static const char* const kActions[] = {UserAction::kAutoQuality, UserAction::kSmoothQuality,
                                         UserAction::kHDQuality, UserAction::kUHDQuality};
  const int level = data["streamQuality"].asInt();
  // The same number indexes kActions and is cast to StreamQualityMsg, so the order of that table
  // must follow the enum. The check keeps both within 0 to 3.
  if (level >= 0 && level <= 3) {
    Bus::Publish(CMD_SWITCH_STREAM_QUALITY, static_cast<StreamQualityMsg>(level), nullptr);
    ReportAction(kActions[level]);
  } else {
    APP_LOG(2, "WebFrontendController::OnSwitchStreamQuality") << "streamQuality enum error";
  }
  SendMsgToFrontend(connectionId, SWITCH_STREAM_QUALITY, 1, "", data, true, 0);
}

void WebFrontendController::OnSwitchCamera(uint64_t connectionId, const Json::Value& data) {
  StartCameraCfg camera{Vorlan::Utf8ToWide(data["id"].asString()),
                        Vorlan::Utf8ToWide(data["name"].asString())};
  // Filled by the handler during Publish. Its code has the opposite sense to the protocol's: 0
  // means success here and becomes 1 in the reply, any other value becomes 0 with the detail as
  // message.
  auto result = std::make_shared<CommonErrorMsg>();
  Bus::Publish(CMD_SWITCH_CAMERA, camera, result);
  SendMsgToFrontend(connectionId, SWITCH_CAMERA, result->code == 0 ? 1 : 0,
                    result->code == 0 ? std::string() : result->detail, data, true, 0);
  ReportAction(UserAction::kSwitchCamera);
}

void WebFrontendController::OnSwitchMicrophone(uint64_t connectionId, const Json::Value& data) {
  AudioDevice microphone{Vorlan::Utf8ToWide(data["id"].asString()),
                         Vorlan::Utf8ToWide(data["name"].asString())};
  // Read back and translated just as for the camera: code 0 becomes 1, and a failure carries its
  // detail to the front end.
  auto result = std::make_shared<CommonErrorMsg>();
  Bus::Publish(CMD_SWITCH_MICROPHONE, microphone, result);
  SendMsgToFrontend(connectionId, SWITCH_MICROPHONE, result->code == 0 ? 1 : 0,
                    result->code == 0 ? std::string() : result->detail, data, true, 0);
  ReportAction(UserAction::kSwitchMicrophone);
}

void WebFrontendController::OnSwitchMicrophoneEnable(uint64_t connectionId,
                                                     const Json::Value& data) {
  // Just 1 (or true, which converts to 1) switches on; 0, 2 or a missing member switches off. A
  // text makes asInt throw before anything is published, so the state stays and no reply is sent.
  Bus::Publish(CMD_MICROPHONE_ENABLE, data["enable"].asInt() == 1, nullptr);
  SendMsgToFrontend(connectionId, SWITCH_MICROPHONE_ENABLE, 1, "", data, true, 0);
  ReportAction(data["enable"].asInt() == 1 ? UserAction::kEnableMicrophone
                                           : UserAction::kDisableMicrophone);
}

void WebFrontendController::OnSwitchDesktopEnable(uint64_t connectionId, const Json::Value& data) {
  // No result object is passed, so code 1 in the reply means that the request was handed on, not
  // that capture is running.
  Bus::Publish(CMD_DESKTOP_ENABLE, data["enable"].asInt() == 1, nullptr);
  SendMsgToFrontend(connectionId, SWITCH_DESKTOP_ENABLE, 1, "", data, true, 0);
  ReportAction(data["enable"].asInt() == 1 ? UserAction::kEnableDesktop
                                           : UserAction::kDisableDesktop);
}

void WebFrontendController::OnSwitchCameraEnable(uint64_t connectionId, const Json::Value& data) {
  // Published before the reply, so the handlers have run by the time the front end's answer is
  // queued.
  Bus::Publish(CMD_CAMERA_ENABLE, data["enable"].asInt() == 1, nullptr);
  SendMsgToFrontend(connectionId, SWITCH_CAMERA_ENABLE, 1, "", data, true, 0);
  ReportAction(data["enable"].asInt() == 1 ? UserAction::kEnableCamera
                                           : UserAction::kDisableCamera);
}
