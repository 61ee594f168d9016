#include "service/output/rtmp_output_service.h"

#include <cctype>
#include <thread>
#include <utility>

#include "app_log.h"
#include "application/application/application.h"
#include "application/component/accessors.h"
#include "application/component/timer.h"
#include "bus/report_texts.h"
#include "bus/topics.h"
#include "foundation/config/layered_configuration.h"
#include "service/output/refusal_notices.h"
#include "service/output/rtmp_publisher.h"

namespace {

constexpr char kReconnectTask[] = "rtmp_reconnect_timeout_timer";
constexpr char kStatesTask[] = "rtmp_server_states";

int StreamType() { return ___GetGlobalApplication___()->GetConfig()->GetInt("streamType"); }

// The live id becomes the stream name in the URL: only characters that cannot change what the
// URL addresses are taken.
bool IsValidLiveId(const std::string& id) {
  if (id.empty() || id.size() > 128) return false;
  for (unsigned char c : id) {
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return id != "." && id != "..";
}

void SetVideo(AbstractPublisher& publisher, const VideoEncodecParam& p) {
  publisher.SetVideoParameter(static_cast<int>(p.width), static_cast<int>(p.height),
                              static_cast<int>(p.bitrate), static_cast<int>(p.fps));
}

bool SameVideo(const VideoEncodecParam& a, const VideoEncodecParam& b) {
  return a.width == b.width && a.height == b.height && a.fps == b.fps && a.bitrate == b.bitrate;
}

}  // namespace

RtmpOutputService::RtmpOutputService()
    : session(LiveSession::Kind::kRtmp, kReconnectTask),
      notices(std::make_shared<RefusalNotices>(BusLiveNotices())),
      makePublisher([](const RtmpServerEntry& entry) { return std::make_shared<RtmpPublisher>(entry); }),
      checkAnyServer(HelperAnyServerCheck()) {
  session.SetNotices(notices);
}

void RtmpOutputService::SetNotices(std::shared_ptr<LiveNotices> next) { notices->SetNext(std::move(next)); }

RtmpOutputService::~RtmpOutputService() {
  if (auto* timer = Vorlan::GetTimer()) timer->RemoveTask(kStatesTask);
}

void RtmpOutputService::Init() {
  auto self = shared_from_this();
  // A check waits on the servers, up to a minute each. The checks run on a thread of their own:
  // a worker of the shared pool held that long starves the front end's messages, and with them
  // the heartbeat that keeps the program alive. Every list is checked, in the order they came.
  Bus::Subscribe(CMD_STREAM_SERVERS_INFO, [self](const StreamStartParam& request, std::nullptr_t) {
    self->Submit(request);
  });
  Bus::Subscribe(CMD_START_LIVE, self, &RtmpOutputService::HandleStart);
  Bus::Subscribe(CMD_STOP_LIVE, self, &RtmpOutputService::HandleStop);
  Bus::Subscribe(MEDIA_VIDEO_ENCODE_PARAM, self, &RtmpOutputService::HandleVideoEncodeParam);
  Bus::Subscribe(MEDIA_AAC, self, &RtmpOutputService::HandleEncodeAAC);
  Bus::Subscribe(MEDIA_H264, self, &RtmpOutputService::HandleEncodeH264);
  std::weak_ptr<RtmpOutputService> weak = self;
  PostServerStatesEverySecond(kStatesTask, [weak](std::vector<ServerState>& states) {
    auto service = weak.lock();
    if (!service || StreamType() != 0) return false;
    states = service->ServerStates();
    return true;
  });
}

void RtmpOutputService::Submit(const StreamStartParam& request) {
  if (lists.Add(request)) RunChecksOnTheirThread();
}

void RtmpOutputService::RunChecksOnTheirThread() {
  auto self = shared_from_this();
  std::thread([self] { self->RunChecks(); }).detach();
}

void RtmpOutputService::RunChecks() {
  lists.Drain([this](const StreamStartParam& list) { HandleCheckRtmpServer(list, nullptr); },
              [this] { StartAfterChecks(); });
}

void RtmpOutputService::HandleCheckRtmpServer(const StreamStartParam& request, std::nullptr_t) {
  Vorlan::MutexLock checking(checkLock);
  CheckServers(request);
}

void RtmpOutputService::CheckServers(const StreamStartParam& request) {
  if (StreamType() != 0) {
    APP_LOG(1, "RtmpOutputService::HandleCheckRtmpServer") << "is not rtmp stream.";
    return;
  }
  const StreamStartParam param = request;
  std::vector<RtmpServerEntry> found;
  if (!IsValidLiveId(param.liveId)) {
    APP_LOG(3, "RtmpOutputService::HandleCheckRtmpServer")
        << "invalid live id: only letters, digits, '-', '_' and '.' are allowed";
  } else {
    for (const RtmpServerInfo& server : param.rtmpServers) {
      std::string ip;
      if (!checkAnyServer(server.ips, server.httpPort, ip)) {
        APP_LOG(3, "RtmpOutputService::HandleCheckRtmpServer") << "server inaccessible " << server.id;
        continue;
      }
      APP_LOG(1, "RtmpOutputService::HandleCheckRtmpServer")
          << "server accessible " << server.id << " via ip " << ip;
      found.push_back({server.id, ip, server.rtmpPort, "/live/" + param.liveId, server.httpPort,
                       server.bandTestPort});
    }
  }
  if (found.empty()) {
    APP_LOG(3, "RtmpOutputService::HandleCheckRtmpServer") << "no servers accessible";
    Bus::Publish(CHECK_SERVER_RESULT, false, nullptr);
    session.Notices().Report(EventCode::kNoRtmpServers);
    return;
  }
  std::vector<InUseStreamServerInfo> inUse;
  for (const RtmpServerEntry& entry : found) inUse.push_back({entry.id, entry.BuildUrl()});
  {
    Vorlan::MutexLock guard(lock);
    servers = std::move(found);
  }
  Bus::Publish(CHECK_SERVER_RESULT, true, inUse);
  session.Found();
}

void RtmpOutputService::HandleStart(const std::shared_ptr<bool>& result, std::nullptr_t) {
  if (StreamType() != 0) {
    APP_LOG(1, "RtmpOutputService::HandleStart") << "is not rtmp stream.";
    return;
  }
  Vorlan::MutexLock live(liveLock);
  if (lists.BeginStart()) {
    // The servers of the list being checked are the ones the user means: the start follows the
    // checks, on their thread, and no worker waits for them. Its failure is told as error 81
    // and the live's stop.
    APP_LOG(1, "RtmpOutputService::HandleStart") << "a server check runs: the start follows it";
    session.Defer();
    if (result) *result = true;
    return;
  }
  ServerListQueue::StartingNow starting(lists, [this] { RunChecksOnTheirThread(); });
  StartLive(result, false);
}

void RtmpOutputService::StartAfterChecks() {
  Vorlan::MutexLock live(liveLock);
  if (!lists.TakeStart()) return;
  if (StreamType() != 0) return;
  StartLive(nullptr, true);
}

void RtmpOutputService::StartLive(const std::shared_ptr<bool>& result, bool promised) {
  if (CarryOn()) {
    // A deadline while the new servers connected ended the live, and the front end was told.
    if (result) *result = session.Pushing();
    return;
  }
  notices->SetReason({});
  const LiveSession::StartOutcome outcome = session.Start(
      [this] {
        APP_LOG(1, "RtmpOutputService::HandleStart") << "network connect,start rtmp publisher";
        return StartPublishers();
      },
      Deadline(), promised);
  if (result) *result = outcome == LiveSession::StartOutcome::kTaken;
  switch (outcome) {
    case LiveSession::StartOutcome::kRefused:
      APP_LOG(1, "RtmpOutputService::HandleStart") << "network disconnect,can not start rtmp publisher";
      break;
    case LiveSession::StartOutcome::kNotTaken:
      // The answer is what the servers said: a live no server accepted has not started.
      APP_LOG(3, "RtmpOutputService::HandleStart") << "no rtmp server accepted the publication";
      break;
    case LiveSession::StartOutcome::kTaken:
      APP_LOG(1, "RtmpOutputService::HandleStart") << "now rtmp publisher stared";
      break;
    case LiveSession::StartOutcome::kCancelled:
      APP_LOG(1, "RtmpOutputService::HandleStart") << "the live ended while the start waited";
      break;
  }
}

bool RtmpOutputService::StartPublishers() {
  std::vector<RtmpServerEntry> entries;
  VideoEncodecParam video;
  std::shared_ptr<MultiPublisher> previous;
  {
    Vorlan::MutexLock guard(lock);
    entries = servers;
    video = videoParam;
    // The publishers of before go first: a server takes one publication of a stream at a time.
    previous = std::move(publisher);
  }
  previous.reset();  // outside the lock: ending publishers waits for their connections
  std::vector<std::string> urls;
  for (const RtmpServerEntry& entry : entries) urls.push_back(entry.BuildUrl());
  // The publishers are made and connected outside `lock`, all at once: each waits for its
  // server, seconds for one that does not answer, while the encode threads take `lock` for
  // every unit.
  std::vector<std::shared_ptr<AbstractPublisher>> list;
  for (const RtmpServerEntry& entry : entries) list.push_back(makePublisher(entry));
  ForEachAtOnce(list, [](AbstractPublisher& one) { one.Init(); });
  auto group = std::make_shared<MultiPublisher>(shared_from_this(), std::move(list));
  {
    Vorlan::MutexLock guard(lock);
    reporting = group;  // before its first report, which Init may make
  }
  group->Init();
  group->SetAudioParameter(2048, 44100, 16, 2);
  SetVideo(*group, video);
  const bool started = group->Start();
  // A group that no server took stays, publishing nothing: its checks tell when a server
  // answers, and the next start makes its own.
  if (!started) {
    notices->SetReason(group->RefusalReason());
    group->Stop();
  }
  Vorlan::MutexLock guard(lock);
  if (!SameVideo(videoParam, video)) SetVideo(*group, videoParam);  // changed meanwhile
  publisher = group;
  publishedUrls = std::move(urls);
  return started;
}

bool RtmpOutputService::CarryOn() {
  // Only a live that runs goes on: a lost one's publishers are replaced, and a stopped one
  // starts anew.
  if (session.State() != LiveState::kLive) return false;
  std::shared_ptr<MultiPublisher> running;
  std::vector<RtmpServerEntry> entries;
  VideoEncodecParam video;
  ServerListChange change;
  {
    Vorlan::MutexLock guard(lock);
    if (!publisher) return false;
    running = publisher;
    entries = servers;
    video = videoParam;
    std::vector<std::string> wanted;
    for (const RtmpServerEntry& entry : entries) wanted.push_back(entry.BuildUrl());
    change = PlanServerChange(publishedUrls, wanted);
  }
  if (!change.Keeps()) return false;
  if (!change.Changes()) {
    APP_LOG(1, "RtmpOutputService::HandleStart") << "the live runs on these servers already";
    return true;
  }
  APP_LOG(1, "RtmpOutputService::HandleStart")
      << "the live goes on, " << change.dropped.size() << " server(s) leave it";
  const auto& current = running->Publishers();
  std::vector<std::shared_ptr<AbstractPublisher>> list, carried, fresh;
  std::vector<std::string> urls;
  for (size_t i = 0; i < entries.size(); ++i) {
    urls.push_back(entries[i].BuildUrl());
    if (change.source[i] != ServerListChange::kNew) {
      list.push_back(current[change.source[i]]);
      carried.push_back(list.back());
    } else {
      list.push_back(makePublisher(entries[i]));
      fresh.push_back(list.back());
    }
  }
  // The new servers' publishers wait for their servers outside `lock`, as a start's do.
  ForEachAtOnce(fresh, [](AbstractPublisher& one) { one.Init(); });
  auto group = std::make_shared<MultiPublisher>(shared_from_this(), list);
  {
    Vorlan::MutexLock guard(lock);
    reporting = group;  // before its first report, which TakeOver may make
  }
  group->TakeOver(carried);
  // A kept server that went and came back while the new servers' publishers were made may have
  // been lost through the old group, and its return folded away by this one, which found it
  // online: the loss ends here, as its report would have ended it.
  const LiveState now = session.State();
  if (group->IsServerOnline() && (now == LiveState::kLost || now == LiveState::kLostListed)) OnConnected();
  for (const auto& one : fresh) {
    one->SetAudioParameter(2048, 44100, 16, 2);
    SetVideo(*one, video);
  }
  {
    Vorlan::MutexLock guard(lock);
    if (!SameVideo(videoParam, video)) {
      for (const auto& one : fresh) SetVideo(*one, videoParam);  // changed meanwhile
    }
    // The carried publishers get every unit through the old group up to here, and through the
    // new one from here on.
    publisher = group;
    publishedUrls = std::move(urls);
  }
  running.reset();  // outside the lock: the publishers of servers no longer listed end
  // The new servers' alone, not waited for: the live goes on whatever they answer, and a
  // silent one would hold the answer and any stop for its whole connection attempt.
  group->StartJoining();
  return true;
}

void RtmpOutputService::HandleStop(const std::shared_ptr<bool>& result, std::nullptr_t) {
  if (StreamType() != 0) {
    APP_LOG(1, "RtmpOutputService::HandleStop") << "is not rtmp stream.";
    return;
  }
  Vorlan::MutexLock live(liveLock);
  lists.CancelStart();
  const LiveSession::Step step = session.Stop();
  if (result) *result = true;
  if (step.to == LiveState::kIdle) {
    // No server is known to answer: the publishers stay, publishing nothing, and go on checking
    // their servers; the first that answers again reports, so the next start needs no new list.
    APP_LOG(1, "RtmpOutputService::HandleStop") << "network disconnect,can not stop rtmp publisher";
    std::shared_ptr<MultiPublisher> kept;
    {
      Vorlan::MutexLock guard(lock);
      kept = publisher;
    }
    if (kept) kept->Stop();  // outside the lock: closing waits for the connections
    return;
  }
  APP_LOG(1, "RtmpOutputService::HandleStop") << "network is connect,can stop rtmp publisher.";
  std::shared_ptr<MultiPublisher> ended;
  {
    Vorlan::MutexLock guard(lock);
    ended = std::move(publisher);
    publishedUrls.clear();
  }
  ended.reset();  // outside the lock: ending publishers waits for their threads
  APP_LOG(1, "RtmpOutputService::HandleStop") << "now rtmp publisher stoped.";
}

void RtmpOutputService::HandleVideoEncodeParam(const VideoEncodecParam& param, std::nullptr_t) {
  Vorlan::MutexLock guard(lock);
  if (publisher) {
    APP_LOG(1, "RtmpOutputService::HandleVideoEncodeParam") << "update video param.";
    SetVideo(*publisher, param);
  }
  videoParam = param;
}

void RtmpOutputService::HandleEncodeH264(const std::shared_ptr<VideoFrame>& frame, std::nullptr_t) {
  if (!session.Pushing()) return;
  if (!frame || !frame->data || frame->data->empty()) return;
  const auto* bytes = reinterpret_cast<const uint8_t*>(frame->data->data());
  if (heldH264.Hold(bytes, frame->data->size(), frame->pts)) return;
  {
    Vorlan::MutexLock guard(lock);
    if (publisher) {
      APP_LOG(0, "RtmpOutputService::HandleEncodeH264") << "push 264 data: " << frame->pts;
      auto unit = std::make_shared<StreamData>();
      unit->data = heldH264.Held();
      unit->pts = frame->pts;
      unit->pictureEnd = frame->pictureEnd;
      publisher->SetH264Data(std::move(unit));
    }
  }
  heldH264.Clear();
}

void RtmpOutputService::HandleEncodeAAC(const std::shared_ptr<AudioFrame>& frame, std::nullptr_t) {
  if (!session.Pushing() || !frame || !frame->data || frame->data->empty()) return;
  Vorlan::MutexLock guard(lock);
  if (!publisher) return;
  APP_LOG(0, "RtmpOutputService::HandleEncodeAAC") << "push aac data: " << frame->pts;
  auto unit = std::make_shared<StreamData>();
  unit->data.assign(frame->data->begin(), frame->data->end());
  unit->pts = frame->pts;
  publisher->SetAacData(std::move(unit));
}

std::vector<ServerState> RtmpOutputService::ServerStates() {
  std::shared_ptr<MultiPublisher> current;
  {
    Vorlan::MutexLock guard(lock);
    current = publisher;
  }
  std::vector<ServerState> states;
  if (current && session.Pushing()) current->AppendStates(states);
  return states;
}

bool RtmpOutputService::FromReportingGroup(bool up) {
  std::shared_ptr<MultiPublisher> current;
  {
    Vorlan::MutexLock guard(lock);
    current = reporting.lock();
  }
  // A group folds and passes on its reports one at a time, so its own report always agrees with
  // it; one that does not came from a group replaced since, and was on its way when it went.
  if (current && current->IsServerOnline() == up) return true;
  APP_LOG(0, "RtmpOutputService::FromReportingGroup") << "report of a replaced publisher group ignored";
  return false;
}

void RtmpOutputService::OnConnected() {
  if (!FromReportingGroup(true)) return;
  APP_LOG(1, "RtmpOutputService::OnConnected") << "publisher connected";
  const LiveSession::Step step = session.Up();
  if (step.from == LiveState::kLost || step.from == LiveState::kLostListed) {
    APP_LOG(1, "RtmpOutputService::OnConnected") << "sucessfully reconnected";
  }
}

void RtmpOutputService::OnDisconnected() {
  if (!FromReportingGroup(false)) return;
  const LiveSession::Step step = session.Down(Deadline());
  if (step.from != LiveState::kReady && step.from != LiveState::kLive) {
    APP_LOG(2, "RtmpOutputService::OnDisconnected") << "publisher already disconnected";
    return;
  }
  APP_LOG(1, "RtmpOutputService::OnDisconnected") << "publisher disconnected";
}

LiveSession::DeadlineEntry RtmpOutputService::Deadline() {
  std::weak_ptr<RtmpOutputService> weak = weak_from_this();
  return [weak](uint64_t loss) {
    // Runs only while the service lives, and holds it to the end.
    if (auto self = weak.lock()) self->OnReconnectTimeout(loss);
  };
}

void RtmpOutputService::OnReconnectTimeout(uint64_t loss) {
  // The publishers keep checking their servers and reconnecting; media is no longer handed over.
  session.Deadline(loss);
}
