#pragma once
// Stand-ins for the program's services and controllers that subscribe exactly the topics of the
// real ones, in the same order, and note in a journal which of them each publication reached.
// With them the handler order that the fixed creation order promises can be watched on the real
// bus before the real services exist.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "application/component/accessors.h"
#include "application/component/message_bus.h"
#include "bus/topics.h"
#include "controller/controller_base.h"
#include "service/service_base.h"

namespace corvane_test {

// A topic reduced to its two numbers, so that topics of different C++ types fit in one list and
// can be compared. Both numbers have to match: the same id in another group is another topic.
struct TopicKey {
  int group;
  int id;
  bool operator==(const TopicKey& other) const { return group == other.group && id == other.id; }
};

// The argument serves only to deduce the topic's type; its value is ignored. The numbers come from
// the static members kGroup and kId.
template <typename T>
TopicKey Key(T) {
  return {T::kGroup, T::kId};
}

// Thread-safe: asynchronous topics reach it on pool workers.
class Journal {
 public:
  // Entries stand in the order in which the handlers got the lock, which for handlers run one
  // after another on one thread is the order of their calls.
  void Note(TopicKey topic, const std::string& who) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.emplace_back(topic, who);
  }
  // Returns copies in the order noted, so the caller can go through them while handlers still
  // write. Names are not merged: two publications that each reach A and then B give A, B, A, B. A
  // topic that reached nobody gives an empty list.
  std::vector<std::string> Reached(TopicKey topic) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    for (const auto& entry : entries_)
      if (entry.first == topic) names.push_back(entry.second);
    return names;
  }

 private:
  // Mutable so that the const Reached can lock it too.
  mutable std::mutex mutex_;
  std::vector<std::pair<TopicKey, std::string>> entries_;  // guarded by mutex_
};

inline void SubscribeAll(const std::vector<TopicKey>& topics, const std::string& name,
                         const std::shared_ptr<Journal>& journal) {
  for (const TopicKey& topic : topics) {
    Vorlan::GetMessageBus()->Subscribe(topic.group, topic.id,
                                       [topic, name, journal](Vorlan::any, Vorlan::any) {
                                         journal->Note(topic, name);
                                       });
  }
}

// `Base` is ServiceBase (subscribing in Init) or ControllerBase (in RegisterMsgHandler).
template <typename Base>
class Recording : public Base {
 public:
  Recording(std::string name, std::vector<TopicKey> topics, std::shared_ptr<Journal> journal)
      : name_(std::move(name)), topics_(std::move(topics)), journal_(std::move(journal)) {}

 protected:
  // Left to the derived classes to call, since the two bases subscribe from different hooks. A
  // second call would subscribe every topic again and double the notes.
  void Subscribe() { SubscribeAll(topics_, name_, journal_); }

 private:
  std::string name_;
  std::vector<TopicKey> topics_;
  std::shared_ptr<Journal> journal_;
};

class RecordingService : public Recording<ServiceBase> {
 public:
  using Recording::Recording;
  // Subscribing here and not in the constructor keeps a service that was made but not yet
  // initialised out of the journal.
  void Init() override { Subscribe(); }
};

class RecordingController : public Recording<ControllerBase> {
 public:
  using Recording::Recording;
  void RegisterMsgHandler() override { Subscribe(); }
};

// The twelve services in creation order, each with the topics its Init subscribes.
inline std::vector<std::shared_ptr<ServiceBase>> RecordingServices(
    const std::shared_ptr<Journal>& journal) {
  // Row order is the order of the returned services, and the order within a row is that service's
  // order of subscription. With Init called in row order, CMD_STOP_LIVE is subscribed by
  // RtmpOutputService, then EncodeVideo, then RtpOutputService. Moving a row changes that sequence
  // for each topic it shares with the rows it passes.
  const std::vector<std::pair<const char*, std::vector<TopicKey>>> table = {
      {"CameraPreviewService",
       {Key(MEDIA_CAMERA_I420), Key(PREVIEW_HWND_READY), Key(PREVIEW_WINDOW_SHOWN),
        Key(PREVIEW_FRAME_SIZE), Key(CMD_DESKTOP_ENABLE), Key(CMD_CAMERA_ENABLE)}},
      {"RtmpOutputService",
       {Key(CMD_STREAM_SERVERS_INFO), Key(CMD_START_LIVE), Key(CMD_STOP_LIVE),
        Key(MEDIA_VIDEO_ENCODE_PARAM), Key(MEDIA_AAC), Key(MEDIA_H264)}},
      {"WindowsDeviceService", {Key(CMD_EXIT_APP), Key(EVT_HEARTBEAT_TIMEOUT)}},
      {"EncodeVideo",
       {Key(MEDIA_CAMERA_I420), Key(MEDIA_POSTER_I420), Key(MEDIA_DESKTOP_I420),
        Key(CMD_SWITCH_STREAM_QUALITY), Key(CMD_DESKTOP_ENABLE), Key(CMD_CAMERA_ENABLE),
        Key(CMD_STOP_LIVE), Key(EVT_LIVE_STARTED)}},
      {"EncodeAudio",
       {Key(MEDIA_MIC_PCM), Key(MEDIA_SYS_PCM), Key(CMD_DESKTOP_ENABLE), Key(CMD_MICROPHONE_ENABLE)}},
      {"CaptureCameraService",
       {Key(CMD_GET_CAMERA_LIST), Key(CMD_SWITCH_CAMERA), Key(CMD_CAMERA_ENABLE),
        Key(EVT_CAMERA_REMOVED)}},
      {"FakeCameraService", {Key(CMD_LIVE_THEME), Key(CMD_DESKTOP_ENABLE), Key(CMD_CAMERA_ENABLE)}},
      {"CaptureDesktopService", {Key(CMD_DESKTOP_ENABLE)}},
      {"CaptureMicSoundService",
       {Key(CMD_GET_MIC_LIST), Key(CMD_SWITCH_MICROPHONE), Key(CMD_MICROPHONE_ENABLE),
        Key(EVT_MICROPHONE_REMOVED)}},
      {"CaptureSysSoundService", {Key(CMD_DESKTOP_ENABLE), Key(CMD_MICROPHONE_ENABLE)}},
      {"EncodeVirtualCamVideoService", {Key(MEDIA_CAMERA_I420)}},
      {"RtpOutputService",
       {Key(CMD_STREAM_SERVERS_INFO), Key(MEDIA_AAC), Key(MEDIA_H264), Key(CMD_START_LIVE),
        Key(CMD_STOP_LIVE)}},
  };
  std::vector<std::shared_ptr<ServiceBase>> services;
  for (const auto& row : table)
    services.push_back(std::make_shared<RecordingService>(row.first, row.second, journal));
  return services;
}

// The three controllers in creation order, each with the topics its RegisterMsgHandler
// subscribes.
inline std::vector<std::shared_ptr<ControllerBase>> RecordingControllers(
    const std::shared_ptr<Journal>& journal) {
  // Some topics here are also in the services' table, such as CMD_START_LIVE and
  // EVT_CAMERA_REMOVED. For these the order between services and controllers is set by the caller,
  // through whether Init or RegisterMsgHandler is called first.
  const std::vector<std::pair<const char*, std::vector<TopicKey>>> table = {
      {"WebFrontendController",
       {Key(WS_RECV_MSG), Key(EVT_CPU_MEMORY), Key(EVT_VIDEO_FPS), Key(EVT_VIDEO_BITRATE),
        Key(EVT_CAPTURE_ERROR), Key(EVT_CAMERA_REMOVED), Key(EVT_MICROPHONE_REMOVED),
        Key(EVT_LIVE_STOPPED), Key(EVT_DEVICE_LIST_CHANGED), Key(MEDIA_MIC_LEVEL),
        Key(CHECK_SERVER_RESULT)}},
      {"WebsocketServerController",
       {Key(WS_SEND_MSG), Key(WS_BROADCAST_SIGNAL), Key(WS_BROADCAST_VIDEO)}},
      {"SabrelReporterController",
       {Key(EVT_VIDEO_FPS), Key(EVT_VIDEO_BITRATE), Key(EVT_AUDIO_BITRATE), Key(EVT_FRAME_COUNTS),
        Key(MEDIA_MIC_LEVEL), Key(CMD_STREAM_SERVERS_INFO), Key(REPORT_EXCEPTION),
        Key(REPORT_USER_ACTION), Key(CMD_START_LIVE), Key(CMD_STOP_LIVE)}},
  };
  std::vector<std::shared_ptr<ControllerBase>> controllers;
  for (const auto& row : table)
    controllers.push_back(std::make_shared<RecordingController>(row.first, row.second, journal));
  return controllers;
}

}  // namespace corvane_test
