#include "service/output/rtmp_publisher.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

#include "app_log.h"
#include "application/application/application.h"
#include "bus/topics.h"
#include "foundation/config/layered_configuration.h"
#include "service/output/server_check_helper.h"

namespace {

constexpr int kRetries = 3;
constexpr char kCheckTask[] = "checkServer";
constexpr char kReportTask[] = "reportConnection";
constexpr char kRelinkTask[] = "relink";
// After the library has used up its retries, a started publication is made again this soon
// (while the page answers), not only at the next check: a server back within the reconnect
// deadline takes the live again in time.
constexpr std::chrono::milliseconds kRelinkDelay{2000};

int CheckIntervalSeconds() {
  Vorlan::Application* application = ___GetGlobalApplication___();
  const int seconds = application ? application->GetConfig()->GetInt("server_check.interval", 10) : 10;
  return seconds > 0 ? seconds : 10;
}

class LibraryAdapter : public RtmpAdapter {
 public:
  LibraryAdapter(StreamRtmpPushCallback& callback, const std::string& url, int retries)
      : adapter_(callback, url, retries) {}
  bool StartPublish() override { return adapter_.StartPublish(); }
  void EnableOnlyAudioMode() override { adapter_.EnableOnlyAudioMode(); }
  void SetAudioParameter(int a, int b, int c, int d) override { adapter_.SetAudioParameter(a, b, c, d); }
  void SetVideoParameter(int width, int height, int bitrate, int fps) override {
    adapter_.SetVideoParameter(width, height, bitrate, fps);
  }
  void SetH264Data(uint8_t* data, int size, unsigned int pts, bool pictureEnd) override {
    adapter_.SetH264Data(data, size, pts, pictureEnd);
  }
  void SetAacData(uint8_t* data, int size, unsigned int pts) override { adapter_.SetAacData(data, size, pts); }
  std::string LastFailure() override { return adapter_.LastFailure(); }

 private:
  AnyRtmpPushAdapter adapter_;
};

}  // namespace

RtmpPublisher::RtmpPublisher(const RtmpServerEntry& e, RtmpPublisherLinks l)
    : entry(e), url(e.BuildUrl()), maskedUrl(MaskStreamKey(url)), links(std::move(l)),
      timer(std::make_unique<Vorlan::RelativeTimer>()) {
  if (!links.makeAdapter) {
    links.makeAdapter = [](StreamRtmpPushCallback& owner, const std::string& target, int retries) {
      return std::make_unique<LibraryAdapter>(owner, target, retries);
    };
  }
  if (!links.checkServer) {
    links.checkServer = [](const std::string& ip, unsigned short port) {
      return ServerCheckHelper::Instance().CheckServer(ip, port);
    };
  }
  APP_LOG(1, "RtmpPublisher::RtmpPublisher") << "rtmp url: " << maskedUrl;
  // The library's warnings and errors (why a publish failed) reach the release log; its
  // information stays at level 0.
  SetStrevoLogCallback(
      [](const std::string& text) { APP_LOG(0, "RtmpPublisher") << "strevo_log: " << text; },
      [](const std::string& text, int level) {
        APP_LOG(level <= 0 ? 0 : level == 1 ? 2 : 3, "RtmpPublisher") << "strevo_log: " << text;
      });
}

RtmpPublisher::~RtmpPublisher() {
  {
    Vorlan::MutexLock lock(timerMutex);
    ending = true;  // the library's callbacks schedule nothing from now on
  }
  for (const char* task : {kCheckTask, kReportTask, kRelinkTask}) timer->Cancel(task);
  timer.reset();
  Vorlan::MutexLock lock(adapterLock);
  adapter.reset();
}

void RtmpPublisher::Init() {
  {
    Vorlan::MutexLock linkGuard(connectLock);
    auto made = MakeAdapter();
    Vorlan::MutexLock lock(adapterLock);
    adapter.swap(made);
  }
  // The first check runs now, so the gate can open as soon as the library connects instead of
  // one interval later (which lost the first seconds of every live, key frame included). It
  // only learns whether the server is online: the owner adopts this publisher afterwards and
  // reads that, and nothing is started yet, so there is nothing to reconnect.
  if (links.checkServer(entry.ip, entry.httpPort)) {
    online = true;
    APP_LOG(1, "RtmpPublisher::Init") << "server online: " << entry.ip;
  }
  Mark();
  const std::chrono::nanoseconds interval = std::chrono::seconds(CheckIntervalSeconds());
  std::weak_ptr<RtmpPublisher> weak = shared_from_this();
  timer->Schedule(kCheckTask, [weak] {
        if (auto self = weak.lock()) self->CheckRTMPServer();
      },
      interval, false, false);
}

bool RtmpPublisher::Start() {
  Vorlan::MutexLock lock(connectLock);
  // Until the server has answered, the start is no loss of it.
  connecting = true;
  started = true;
  RtmpAdapter* current;
  {
    Vorlan::MutexLock guard(adapterLock);
    current = adapter.get();
  }
  bool taken;
  if (!current) {
    taken = PublishAnew();  // stopped before: the last object was closed
  } else {
    // An object that publishes already reports no new connection: the one it holds stands.
    if (!adapterStarted) {
      adapterStarted = true;
      connected = false;
    }
    // The object is replaced only under connectLock, so it lives while the start waits for the
    // server; the encode threads' calls meanwhile take adapterLock alone.
    taken = current->StartPublish();
    NoteRefusal(taken, *current);
  }
  connecting = false;
  Mark();
  return taken;
}

void RtmpPublisher::Stop() {
  Vorlan::MutexLock linkGuard(connectLock);
  started = false;
  adapterStarted = false;
  std::unique_ptr<RtmpAdapter> ended;
  {
    Vorlan::MutexLock lock(adapterLock);
    ended = std::move(adapter);
  }
  // Closing ends the connection and the library's own retries, and waits for its worker; the
  // data calls meanwhile find no object and drop their units.
  ended.reset();
  connected = false;
  Mark();
}

void RtmpPublisher::EnableOnlyAudioMode() {
  Vorlan::MutexLock lock(adapterLock);
  onlyAudio = true;
  if (adapter) adapter->EnableOnlyAudioMode();
}

void RtmpPublisher::SetAudioParameter(int a, int b, int c, int d) {
  Vorlan::MutexLock lock(adapterLock);
  audioParams[0] = a;
  audioParams[1] = b;
  audioParams[2] = c;
  audioParams[3] = d;
  if (adapter) adapter->SetAudioParameter(a, b, c, d);
}

void RtmpPublisher::SetVideoParameter(int width, int height, int bitrate, int fps) {
  Vorlan::MutexLock lock(adapterLock);
  videoParams[0] = width;
  videoParams[1] = height;
  videoParams[2] = bitrate;
  videoParams[3] = fps;
  ++videoParamsSet;
  if (adapter) adapter->SetVideoParameter(width, height, bitrate, fps);
}

void RtmpPublisher::SetH264Data(std::shared_ptr<StreamData> unit) {
  if (!unit || !connected || !online) return;
  Vorlan::MutexLock lock(adapterLock);
  if (adapter) {
    adapter->SetH264Data(unit->data.data(), static_cast<int>(unit->data.size()), unit->pts,
                         unit->pictureEnd);
    sentBytes += unit->data.size();
  }
}

void RtmpPublisher::SetAacData(std::shared_ptr<StreamData> unit) {
  if (!unit || !connected || !online) return;
  Vorlan::MutexLock lock(adapterLock);
  if (adapter) {
    adapter->SetAacData(unit->data.data(), static_cast<int>(unit->data.size()), unit->pts);
    sentBytes += unit->data.size();
  }
}

bool RtmpPublisher::IsServerOnline() { return online && (!started || connected || connecting); }

void RtmpPublisher::AppendStates(std::vector<ServerState>& states) {
  Mark();
  states.push_back({entry.id, carrying.load(), carryingSince.load(), sentBytes.load()});
}

std::string RtmpPublisher::RefusalReason() {
  Vorlan::MutexLock lock(refusalMutex);
  return refusal;
}

void RtmpPublisher::NoteRefusal(bool taken, RtmpAdapter& used) {
  // Only what the server itself said: it refused the connection, or answered the publish with
  // a refusal. Time-outs and broken handshakes tell the user nothing more than error 81 does.
  std::string reason;
  if (!taken) {
    const std::string failure = used.LastFailure();
    if (failure == "refused") {
      reason = "connection refused";
    } else if (failure == "stream name in use" || failure == "publish refused") {
      reason = failure;
    }
  }
  Vorlan::MutexLock lock(refusalMutex);
  refusal = std::move(reason);
}

void RtmpPublisher::Mark() {
  const bool now = IsServerOnline();
  if (carrying.exchange(now) != now || carryingSince == 0) carryingSince = WallClockMs();
}

void RtmpPublisher::Soon(const char* name, std::chrono::milliseconds delay, void (RtmpPublisher::*task)()) {
  Vorlan::MutexLock lock(timerMutex);
  if (ending) return;
  std::weak_ptr<RtmpPublisher> weak = weak_from_this();
  timer->Schedule(name, [weak, task] {
        if (auto self = weak.lock()) ((*self).*task)();
      },
      delay, true, false);
}

void RtmpPublisher::TellUp() {
  Mark();
  // The owner folds a repeated report away.
  if (IsServerOnline()) NotifyConnected();
}

void RtmpPublisher::TellDown() {
  Mark();
  if (!IsServerOnline()) NotifyDisconnected();
}

void RtmpPublisher::OnRtmpStatus(int value) {
  if (status.exchange(value) != value) {
    APP_LOG(1, "RtmpPublisher::OnRtmpStatus") << "rtmp status: " << value;
  }
  if (value == kStrevoFailed && started) Soon(kRelinkTask, kRelinkDelay, &RtmpPublisher::CheckRTMPServer);
}

void RtmpPublisher::OnRtmpConnected() {
  APP_LOG(1, "RtmpPublisher::OnRtmpConnected") << "connected to " << maskedUrl;
  connected = true;
  Soon(kReportTask, std::chrono::milliseconds(0), &RtmpPublisher::TellUp);
}

void RtmpPublisher::OnRtmpReconnecting(int retries) {
  APP_LOG(1, "RtmpPublisher::OnRtmpReconnecting")
      << "reconnecting to " << maskedUrl << " | retries: " << retries;
}

void RtmpPublisher::OnRtmpDisconnect() {
  APP_LOG(1, "RtmpPublisher::OnRtmpDisconnect") << "disconnected from " << maskedUrl;
  connected = false;
  // A lost connection of a started publication is a loss of the server, told at once.
  if (started) Soon(kReportTask, std::chrono::milliseconds(0), &RtmpPublisher::TellDown);
}

void RtmpPublisher::OnRtmpStatusEvent(int delayMs, int netBand) {
  APP_LOG(0, "RtmpPublisher::OnRtmpStatusEvent")
      << "OnRtmpStatusEvent delayMs:" << delayMs << " | netBand:" << netBand;
}

void RtmpPublisher::OnRtmpKeyFrameWanted() { Bus::PublishAsync(CMD_REQUEST_KEY_FRAME, nullptr, nullptr); }

void RtmpPublisher::OnRtmpCongestion(int queuedMs) {
  APP_LOG(2, "RtmpPublisher::OnRtmpCongestion")
      << "the server takes the stream too slowly, dropping pictures: " << maskedUrl
      << " | queued ms: " << queuedMs;
}

void RtmpPublisher::OnRtmpPicturesDropped(int count) {
  Bus::PublishAsync(EVT_SERVER_PICTURES_DROPPED, static_cast<unsigned int>(count), nullptr);
}

std::unique_ptr<RtmpAdapter> RtmpPublisher::MakeAdapter() {
  return links.makeAdapter(static_cast<StreamRtmpPushCallback&>(*this), url, kRetries);
}

void RtmpPublisher::CheckRTMPServer() {
  if (links.checkServer(entry.ip, entry.httpPort)) {
    if (!online.exchange(true)) {
      APP_LOG(1, "RtmpPublisher::CheckRTMPServer") << "server online: " << entry.ip;
    }
    // Also when the page never went: the owner may have heard of a lost connection, and a
    // stopped publication counts by the page alone again. The owner folds repeated reports.
    TellUp();
    // Only a started publication is made again: a stopped one publishes nothing.
    if (started && !connected) {
      APP_LOG(1, "RtmpPublisher::CheckRTMPServer") << "reconnecting needed";
      ReconnectRTMP();
    }
  } else if (online.exchange(false)) {
    APP_LOG(1, "RtmpPublisher::CheckRTMPServer") << "server offline: " << entry.ip;
    TellDown();
  }
}

void RtmpPublisher::ReconnectRTMP() {
  Vorlan::MutexLock linkGuard(connectLock);
  // A start or a stop may have come while this waited for the lock.
  if (!started || connected) return;
  APP_LOG(1, "RtmpPublisher::ReconnectRTMP") << "reconnecting " << maskedUrl << "...";
  // Closing the old object waits for its connection and starting the new one for the server,
  // seconds each when the server does not answer: neither holds adapterLock, which every data
  // and parameter call takes. Meanwhile there is no object, and units are dropped as the gate
  // drops them while not connected.
  std::unique_ptr<RtmpAdapter> old;
  {
    Vorlan::MutexLock lock(adapterLock);
    old = std::move(adapter);
  }
  // The old object goes first: its destructor ends its callbacks, so none of them can reach
  // this publisher after the new object has connected, and what they said is void.
  old.reset();
  connected = false;
  PublishAnew();
}

bool RtmpPublisher::PublishAnew() {
  auto fresh = MakeAdapter();
  int audio[4], video[4];
  uint64_t videoSet;
  bool audioOnly;
  {
    Vorlan::MutexLock lock(adapterLock);
    std::copy(std::begin(audioParams), std::end(audioParams), audio);
    std::copy(std::begin(videoParams), std::end(videoParams), video);
    videoSet = videoParamsSet;
    audioOnly = onlyAudio;
  }
  fresh->SetAudioParameter(audio[0], audio[1], audio[2], audio[3]);
  fresh->SetVideoParameter(video[0], video[1], video[2], video[3]);
  if (audioOnly) fresh->EnableOnlyAudioMode();
  adapterStarted = true;
  const bool taken = fresh->StartPublish();
  NoteRefusal(taken, *fresh);
  Vorlan::MutexLock lock(adapterLock);
  // Parameters changed while the new object connected reached no object: they follow now.
  if (videoParamsSet != videoSet) {
    fresh->SetVideoParameter(videoParams[0], videoParams[1], videoParams[2], videoParams[3]);
  }
  adapter = std::move(fresh);
  return taken;
}
