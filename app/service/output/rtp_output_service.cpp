#include "service/output/rtp_output_service.h"

#include <thread>
#include <utility>

#include "app_log.h"
#include "application/application/application.h"
#include "application/component/accessors.h"
#include "application/component/timer.h"
#include "bus/topics.h"
#include "foundation/config/layered_configuration.h"
#include "service/output/rtp_publisher.h"

namespace {

constexpr char kDeadlineTask[] = "rtp_reconnect_deadline_timer";
constexpr char kStatesTask[] = "rtp_server_states";

int StreamType() { return ___GetGlobalApplication___()->GetConfig()->GetInt("streamType"); }

}  // namespace

RtpOutputService::RtpOutputService()
    : session(LiveSession::Kind::kRtp, kDeadlineTask),
      makePublisher([](const RtpServerEntry& entry) { return std::make_shared<RtpPublisher>(entry); }),
      checkAnyServer(HelperAnyServerCheck()) {}

RtpOutputService::~RtpOutputService() {
  if (auto* timer = Vorlan::GetTimer()) timer->RemoveTask(kStatesTask);
}

void RtpOutputService::Init() {
  auto self = shared_from_this();
  // A check waits on the servers, up to a minute each and a connect on top. The checks run on a
  // thread of their own: a worker of the shared pool held that long starves the front end's
  // messages, and with them the heartbeat that keeps the program alive. Every list is checked,
  // in the order they came.
  Bus::Subscribe(CMD_STREAM_SERVERS_INFO, [self](const StreamStartParam& request, std::nullptr_t) {
    self->Submit(request);
  });
  Bus::Subscribe(MEDIA_AAC, self, &RtpOutputService::HandleEncodeAAC);
  Bus::Subscribe(MEDIA_H264, self, &RtpOutputService::HandleEncodeH264);
  Bus::Subscribe(CMD_START_LIVE, self, &RtpOutputService::HandleStartPushStream);
  Bus::Subscribe(CMD_STOP_LIVE, self, &RtpOutputService::HandleStopPushStream);
  std::weak_ptr<RtpOutputService> weak = self;
  PostServerStatesEverySecond(kStatesTask, [weak](std::vector<ServerState>& states) {
    auto service = weak.lock();
    if (!service || StreamType() != 1) return false;
    states = service->ServerStates();
    return true;
  });
}

std::shared_ptr<RtpPublisher> RtpOutputService::CreatePublisher(const RtpServerEntry& entry) {
  return makePublisher(entry);
}

std::shared_ptr<MultiPublisher> RtpOutputService::Current() {
  Vorlan::MutexLock guard(publisherLock);
  return publisher;
}

void RtpOutputService::Submit(const StreamStartParam& request) {
  if (lists.Add(request)) RunChecksOnTheirThread();
}

void RtpOutputService::RunChecksOnTheirThread() {
  auto self = shared_from_this();
  std::thread([self] { self->RunChecks(); }).detach();
}

void RtpOutputService::RunChecks() {
  lists.Drain([this](const StreamStartParam& list) { HandleCheckStreamServer(list, nullptr); },
              [this] { StartAfterChecks(); });
}

void RtpOutputService::HandleCheckStreamServer(const StreamStartParam& request, std::nullptr_t) {
  Vorlan::MutexLock checking(lock);
  CheckServers(request);
}

void RtpOutputService::CheckServers(const StreamStartParam& request) {
  if (StreamType() != 1) {
    APP_LOG(1, "RtpOutputService::HandleCheckStreamServer") << "is not rtp stream.";
    return;
  }
  const StreamStartParam param = request;
  if (param.rtpServers.empty()) {
    APP_LOG(3, "RtpOutputService::HandleCheckStreamServer") << "no rtp servers given";
    Bus::Publish(CHECK_SERVER_RESULT, false, nullptr);
    return;
  }
  // Each server is checked and connected on a thread of its own: the check takes the slowest
  // server's time, not the sum.
  std::vector<std::shared_ptr<RtpPublisher>> taken(param.rtpServers.size());
  std::vector<std::thread> running;
  running.reserve(taken.size());
  for (size_t i = 0; i < taken.size(); ++i) {
    running.emplace_back([this, &param, &taken, i] { taken[i] = CheckAndConnect(param.rtpServers[i]); });
  }
  for (auto& thread : running) thread.join();
  std::vector<std::shared_ptr<RtpPublisher>> fresh;
  for (auto& one : taken) {
    if (one) fresh.push_back(std::move(one));
  }
  if (fresh.empty()) {
    APP_LOG(3, "RtpOutputService::HandleCheckStreamServer") << "no servers accessible";
    Bus::Publish(CHECK_SERVER_RESULT, false, nullptr);
    return;
  }
  std::vector<InUseStreamServerInfo> urls;
  std::vector<std::shared_ptr<AbstractPublisher>> list;
  std::vector<std::weak_ptr<RtpPublisher>> weakList;
  for (const auto& one : fresh) {
    urls.push_back({one->Entry().id, one->BuildUrl()});
    list.push_back(one);
    weakList.push_back(one);
  }
  fresh.clear();
  auto group = std::make_shared<MultiPublisher>(shared_from_this(), std::move(list));
  std::shared_ptr<MultiPublisher> previous;
  {
    Vorlan::MutexLock guard(publisherLock);
    previous = std::exchange(publisher, group);
    inUse = std::move(weakList);
  }
  previous.reset();  // outside the lock: ending publishers joins their threads
  group->Init();  // reports the connected publishers at once
  Bus::Publish(CHECK_SERVER_RESULT, true, urls);
  session.Found();
}

std::shared_ptr<RtpPublisher> RtpOutputService::CheckAndConnect(const RtpServerInfo& server) {
  std::string ip;
  if (!checkAnyServer(server.ips, server.httpPort, ip)) {
    APP_LOG(3, "RtpOutputService::HandleCheckStreamServer") << "server inaccessible " << server.id;
    return nullptr;
  }
  APP_LOG(1, "RtpOutputService::HandleCheckStreamServer")
      << "server accessible " << server.id << " via ip " << ip;
  auto one = CreatePublisher({server.id, ip, server.rtpPort, server.httpPort});
  std::weak_ptr<RtpOutputService> weak = shared_from_this();
  one->SetUrlChangedHandler([weak] {
    if (auto self = weak.lock()) self->PublishUrls();
  });
  one->Init();
  if (!one->Connect()) {
    APP_LOG(3, "RtpOutputService::HandleCheckStreamServer")
        << "rtp unavailable " << one->BuildUrl() << " | serverid:" << server.id;
    return nullptr;
  }
  return one;
}

void RtpOutputService::PublishUrls() {
  std::vector<InUseStreamServerInfo> urls;
  {
    // Only texts leave the lock: a reference taken here could be a publisher's last one, and
    // this runs on that publisher's own sender thread.
    Vorlan::MutexLock guard(publisherLock);
    for (const auto& weak : inUse) {
      if (auto one = weak.lock()) urls.push_back({one->Entry().id, one->BuildUrl()});
    }
  }
  if (urls.empty()) return;
  APP_LOG(1, "RtpOutputService::PublishUrls") << "rtp url changed, reporting the servers again";
  Bus::Publish(CHECK_SERVER_RESULT, true, urls);
}

void RtpOutputService::HandleStartPushStream(const std::shared_ptr<bool>& result, std::nullptr_t) {
  if (StreamType() != 1) {
    APP_LOG(1, "RtpOutputService::HandleStartPushStream") << "is not rtp stream.";
    return;
  }
  Vorlan::MutexLock live(liveLock);
  if (lists.BeginStart()) {
    // The servers of the list being checked are the ones the user means: the gate opens after
    // the checks, and no worker waits for them. Its failure is told as error 81 and the live's
    // stop.
    APP_LOG(1, "RtpOutputService::HandleStartPushStream") << "a server check runs: the start follows it";
    session.Defer();
    if (result) *result = true;
    return;
  }
  ServerListQueue::StartingNow starting(lists, [this] { RunChecksOnTheirThread(); });
  const bool started = StartLive(false);
  if (result) *result = started;
}

void RtpOutputService::StartAfterChecks() {
  Vorlan::MutexLock live(liveLock);
  if (!lists.TakeStart() || StreamType() != 1) return;
  StartLive(true);
}

bool RtpOutputService::StartLive(bool promised) {
  // A live with no connected server would send nothing while the user believes it runs: the
  // session is ready only once a check connected one.
  const LiveSession::StartOutcome outcome = session.Start(nullptr, Deadline(), promised);
  const bool started = outcome == LiveSession::StartOutcome::kTaken;
  if (outcome == LiveSession::StartOutcome::kCancelled) {
    APP_LOG(1, "RtpOutputService::HandleStartPushStream") << "the live ended while the start waited";
  } else if (started) {
    APP_LOG(1, "RtpOutputService::HandleStartPushStream") << "start rtp";
  } else if (Current()) {
    APP_LOG(1, "RtpOutputService::HandleStartPushStream") << "network disconnect,can not start stream publisher";
  } else {
    APP_LOG(1, "RtpOutputService::HandleStartPushStream") << "no rtp server connected,can not start stream publisher";
  }
  return started;
}

void RtpOutputService::HandleStopPushStream(const std::shared_ptr<bool>& result, std::nullptr_t) {
  if (StreamType() != 1) {
    APP_LOG(1, "RtpOutputService::HandleStopPushStream") << "is not rtp stream.";
    return;
  }
  if (!result) {
    // The output's own stop after its deadline, which ended the session's live (and a start
    // waiting for a check) already. It goes out through the bus and may come after a new start,
    // which the front end and the encoders take as running: that one it leaves.
    APP_LOG(1, "RtpOutputService::HandleStopPushStream") << "the live was ended at its deadline";
    return;
  }
  *result = true;
  Vorlan::MutexLock live(liveLock);
  lists.CancelStart();
  APP_LOG(1, "RtpOutputService::HandleStopPushStream") << "to stop rtp thread";
  // The publishers stay with their connections and checks (what they have queued still goes
  // out): the next start sends to the servers of the last check again.
  session.Stop();
  APP_LOG(1, "RtpOutputService::HandleStopPushStream") << "clean push thread data";
}

void RtpOutputService::HandleEncodeH264(const std::shared_ptr<VideoFrame>& frame, std::nullptr_t) {
  if (!session.Pushing() || !frame || !frame->data || frame->data->empty()) return;
  const auto* bytes = reinterpret_cast<const uint8_t*>(frame->data->data());
  if (heldH264.Hold(bytes, frame->data->size(), frame->pts)) return;
  if (auto current = Current()) {
    auto unit = std::make_shared<StreamData>();
    unit->data = heldH264.Held();
    unit->pts = frame->pts;
    unit->pictureEnd = frame->pictureEnd;
    current->SetH264Data(std::move(unit));
  }
  heldH264.Clear();
}

void RtpOutputService::HandleEncodeAAC(const std::shared_ptr<AudioFrame>& frame, std::nullptr_t) {
  if (!session.Pushing() || !frame || !frame->data || frame->data->empty()) return;
  auto current = Current();
  if (!current) return;
  auto unit = std::make_shared<StreamData>();
  unit->data.assign(frame->data->begin(), frame->data->end());
  unit->pts = frame->pts;
  current->SetAacData(std::move(unit));
}

std::vector<ServerState> RtpOutputService::ServerStates() {
  std::vector<ServerState> states;
  auto current = Current();
  if (current && session.Pushing()) current->AppendStates(states);
  return states;
}

bool RtpOutputService::FromCurrentGroup(bool up) {
  // A group folds and passes on its reports one at a time, so its own report always agrees with
  // it; one that does not came from a group a check replaced, and was on its way when it went.
  auto current = Current();
  if (current && current->IsServerOnline() == up) return true;
  APP_LOG(0, "RtpOutputService::FromCurrentGroup") << "report of a replaced publisher group ignored";
  return false;
}

void RtpOutputService::OnConnected() {
  if (!FromCurrentGroup(true)) return;
  APP_LOG(1, "RtpOutputService::OnConnected") << "connected";
  session.Up();
}

void RtpOutputService::OnDisconnected() {
  if (!FromCurrentGroup(false)) return;
  const LiveSession::Step step = session.Down(Deadline());
  switch (step.from) {
    case LiveState::kReady:
      APP_LOG(1, "RtpOutputService::OnDisconnected") << "not pushing";
      break;
    case LiveState::kLive:
      APP_LOG(3, "RtpOutputService::OnDisconnected") << "disconnected rtp server";
      break;
    default:
      APP_LOG(2, "RtpOutputService::OnDisconnected") << "already disconnected";
      break;
  }
}

LiveSession::DeadlineEntry RtpOutputService::Deadline() {
  std::weak_ptr<RtpOutputService> weak = weak_from_this();
  return [weak](uint64_t loss) {
    // Runs only while the service lives, and holds it to the end.
    if (auto self = weak.lock()) self->OnReconnectDeadline(loss);
  };
}

void RtpOutputService::OnReconnectDeadline(uint64_t loss) { session.Deadline(loss); }
