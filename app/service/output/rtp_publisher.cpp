/*
 * Feeds one server's RTP stream from an H.264 and an AAC queue and keeps that stream up. Each
 * queue has its own mutex, so a caller handing in units does not wait for the network, while
 * sendLock orders the two senders' sends and reconnections. A failed send clears `connected` and
 * leads to a reconnection; `connections` then tells the video sender that it needs a key frame.
 * The liveness check runs apart from this and changes only `online`. The senders use rtpPush
 * without a null test, so Init makes it before starting them.
 */
#include "service/output/rtp_publisher.h"

#include <algorithm>
#include <utility>

#include "app_log.h"
#include "application/application/application.h"
#include "bus/topics.h"
#include "foundation/config/layered_configuration.h"
#include "platform/logging/mlog.h"
#include "platform/media_units/h264_units.h"
#include "service/output/server_check_helper.h"
#include "service/output/url_host.h"
#include "voxa_jx_rtp/rtp_push.h"

namespace {

constexpr char kCheckTask[] = "checkServer";
// A failed send is followed by many more (some 68 a second): attempts are spaced, from the
// first pause up to the longest. The spacing starts again only once the connection has carried
// the stream for a while, so a server that takes connections and drops them at once is not
// hammered either.
constexpr std::chrono::milliseconds kFirstReconnectPause{250};
constexpr std::chrono::milliseconds kLongestReconnectPause{4000};
constexpr std::chrono::milliseconds kStoodFor{2000};

int CheckIntervalSeconds() {
  Vorlan::Application* application = ___GetGlobalApplication___();
  const int seconds = application ? application->GetConfig()->GetInt("server_check.interval", 10) : 10;
  return seconds > 0 ? seconds : 10;
}

// A unit a decoder can start from: it holds an IDR slice.
bool IsKeyUnit(const std::vector<uint8_t>& data) {
  return Platform::HasUnitOfType(data.data(), data.size(), 5);
}

}  // namespace

RtpPublisher::RtpPublisher(const RtpServerEntry& e)
    : entry(e), timer(std::make_unique<Vorlan::RelativeTimer>()) {
  SetVoxaJxRtpLogCallback(&MlogHappened);
}

RtpPublisher::~RtpPublisher() {
  // `stopping` is set before the wake-ups, and each notify is made under its queue's mutex, so a
  // sender caught between testing `stopping` and starting to wait cannot miss it.
  stopping = true;
  for (Queue* queue : {&aacQueue, &h264Queue}) {
    Vorlan::MutexLock lock(queue->mutex);
    queue->wake.notify_all();
  }
  // The senders hold a plain `this` and use rtpPush, so both must have ended before rtpPush is
  // reset and the members go.
  if (aacThread.joinable()) aacThread.join();
  if (h264Thread.joinable()) h264Thread.join();
  timer->Cancel(kCheckTask);
  timer.reset();
  Vorlan::MutexLock lock(sendLock);
  rtpPush.reset();
}

void RtpPublisher::Init() {
  {
    Vorlan::MutexLock lock(sendLock);
    rtpPush = std::make_unique<voxa::jx_rtp::RtpPush>();
  }
  // The timer task holds only a weak reference, so a scheduled check does not keep the publisher
  // alive.
  std::weak_ptr<RtpPublisher> weak = shared_from_this();
  timer->Schedule(kCheckTask, [weak] {
        if (auto self = weak.lock()) self->CheckRtpServer();
      },
      std::chrono::seconds(CheckIntervalSeconds()), false, false);
  // Cleared before the threads start: it is true from construction, and a sender that still saw
  // true would leave its loop at once.
  stopping = false;
  aacThread = std::thread([this] { SendAacThread(); });
  h264Thread = std::thread([this] { SendH264Thread(); });
}

bool RtpPublisher::Start() { return false; }
void RtpPublisher::Stop() {}
void RtpPublisher::EnableOnlyAudioMode() {}
void RtpPublisher::SetAudioParameter(int, int, int, int) {}
void RtpPublisher::SetVideoParameter(int, int, int, int) {}

// Overflow drops the whole backlog, since pictures after a gap would refer to what is missing.
// With 32 units waiting, the 33rd empties the queue and is itself queued only if it holds an IDR
// slice; otherwise it and its successors are left out until one does.
void RtpPublisher::SetH264Data(std::shared_ptr<StreamData> unit) {
  if (!unit) return;
  unsigned int dropped = 0;  // whole pictures left out for the front end's count
  {
    Vorlan::MutexLock lock(h264Queue.mutex);
    if (h264Queue.units.size() >= kMaxQueued) {
      APP_LOG(2, "RtpPublisher::SetH264Data") << "h264 queue cleared";
      for (const auto& queued : h264Queue.units) dropped += queued->pictureEnd ? 1 : 0;
      h264Queue.units.clear();
      h264WaitsForKey = true;
    }
    if (h264WaitsForKey && !IsKeyUnit(unit->data)) {
      dropped += unit->pictureEnd ? 1 : 0;
    } else {
      h264WaitsForKey = false;
      h264Queue.units.push_back(std::move(unit));
    }
  }
  if (dropped) Bus::PublishAsync(EVT_SERVER_PICTURES_DROPPED, dropped, nullptr);
  h264Queue.wake.notify_one();
}

void RtpPublisher::SetAacData(std::shared_ptr<StreamData> unit) {
  if (!unit) return;
  {
    Vorlan::MutexLock lock(aacQueue.mutex);
    if (aacQueue.units.size() >= kMaxQueued) {
      APP_LOG(2, "RtpPublisher::SetAacData") << "aac queue cleared";
      aacQueue.units.clear();
    }
    aacQueue.units.push_back(std::move(unit));
  }
  aacQueue.wake.notify_one();
}

bool RtpPublisher::IsServerOnline() { return online; }

// A server counts as carrying only while it is online and its stream is up. The time is taken when
// a call notices the change, not when it happened; the first call finds carryingSince at 0 and
// stamps it even if the state is still false.
void RtpPublisher::AppendStates(std::vector<ServerState>& states) {
  const bool now = online && connected;
  if (carrying.exchange(now) != now || carryingSince == 0) carryingSince = WallClockMs();
  states.push_back({entry.id, now, carryingSince.load(), sentBytes.load()});
}

bool RtpPublisher::Connect() {
  if (connected) return true;
  Vorlan::MutexLock lock(sendLock);
  if (!rtpPush || !rtpPush->Connect(entry.ip, entry.rtpPort)) {
    APP_LOG(3, "RtpPublisher::Connect") << "failed to connect " << BuildUrl();
    return false;
  }
  ssrc = rtpPush->StartPushRtp(0);
  if (ssrc == 0) {
    APP_LOG(3, "RtpPublisher::Connect") << "failed to pushing " << BuildUrl();
    return false;
  }
  APP_LOG(1, "RtpPublisher::Connect") << "rtp url: " << BuildUrl();
  connected = true;
  // The first check that misses the server then reports the loss; the group that adopts this
  // publisher reports it connected.
  online = true;
  return true;
}

std::string RtpPublisher::BuildUrl() const {
  return "rtp://" + UrlHost(entry.ip) + ":" + std::to_string(entry.rtpPort) + "/" + std::to_string(ssrc.load());
}

void RtpPublisher::SendH264Thread() {
  APP_LOG(1, "RtpPublisher::SendH264Thread") << "started";
  // A connection carries pictures from a key frame on: before it, after a failed send, and on a
  // connection made again (by either sender), the pictures refer to what was lost or never
  // reached that connection.
  bool waitsForKey = true;
  uint64_t sentOn = connections;
  for (;;) {
    std::shared_ptr<StreamData> unit;
    {
      Vorlan::UniqueMutexLock lock(h264Queue.mutex);
      while (h264Queue.units.empty() && !stopping) h264Queue.wake.wait(lock);
      if (stopping) break;
      unit = std::move(h264Queue.units.front());
      h264Queue.units.pop_front();
    }
    // The audio sender may have reconnected since the last picture, which this thread's own send
    // results do not show; the changed count does, and pictures then wait for a key unit again.
    if (connections != sentOn) {
      sentOn = connections;
      waitsForKey = true;
    }
    if (waitsForKey && !IsKeyUnit(unit->data)) {
      // Units skipped here are not sent, so no failed send would prompt an attempt, and a lost
      // connection would stay down until the next key unit unless the audio sender restored it.
      if (!connected) ReconnectRtp();
      continue;
    }
    bool sent;
    {
      Vorlan::MutexLock lock(sendLock);
      sent = rtpPush->SendH264(unit->data.data(), static_cast<unsigned int>(unit->data.size()), unit->pts,
                               unit->pictureEnd);
      if (sent) {
        sentBytes += unit->data.size();
        StoodSend();
      }
    }
    waitsForKey = !sent;
    if (!sent) {
      if (connected.exchange(false)) {
        APP_LOG(2, "RtpPublisher::SendH264Thread") << "failed to send h264 data, reconnecting " << BuildUrl();
      }
      ReconnectRtp();  // sendLock is released: the attempt takes it itself
    }
  }
  APP_LOG(1, "RtpPublisher::SendH264Thread") << "stopped";
}

void RtpPublisher::SendAacThread() {
  APP_LOG(1, "RtpPublisher::SendAacThread") << "started";
  for (;;) {
    std::shared_ptr<StreamData> unit;
    {
      Vorlan::UniqueMutexLock lock(aacQueue.mutex);
      while (aacQueue.units.empty() && !stopping) aacQueue.wake.wait(lock);
      if (stopping) break;
      unit = std::move(aacQueue.units.front());
      aacQueue.units.pop_front();
    }
    bool sent;
    {
      Vorlan::MutexLock lock(sendLock);
      // Audio waits for no key unit: each unit is tried even while disconnected, and a failure
      // drives the next attempt. The failed unit is not sent again.
      sent = rtpPush->SendAAC(unit->data.data(), static_cast<unsigned int>(unit->data.size()), unit->pts);
      if (sent) {
        sentBytes += unit->data.size();
        StoodSend();
      }
    }
    if (!sent) {
      if (connected.exchange(false)) {
        APP_LOG(2, "RtpPublisher::SendAacThread") << "failed to send aac data, reconnecting " << BuildUrl();
      }
      ReconnectRtp();
    }
  }
  APP_LOG(1, "RtpPublisher::SendAacThread") << "stopped";
}

// Only a unit sent at least 2 s after the reconnection resets the spacing. A stream that fails
// after 1.5 s keeps its pause, so 1000 ms becomes 2000 ms at the next attempt.
void RtpPublisher::StoodSend() {
  if (reconnectPause.count() != 0 && std::chrono::steady_clock::now() - reconnectedAt >= kStoodFor) {
    reconnectPause = std::chrono::milliseconds(0);
  }
}

void RtpPublisher::ReconnectRtp() {
  // The other sender may hold the lock for a send or an attempt of its own; this one gives up
  // instead of waiting, and its next failed send comes here again.
  if (!sendLock.try_lock()) {
    APP_LOG(0, "RtpPublisher::ReconnectRtp") << "another job processing";
    return;
  }
  bool changed = false;
  const bool back = ReconnectLocked(changed);
  sendLock.unlock();
  if (back && changed && urlChanged) urlChanged();
}

bool RtpPublisher::ReconnectLocked(bool& changed) {
  if (connected) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now < nextReconnect) return false;
  // Pause and next time are set before the attempt, so failures are spaced too. From 0 the pauses
  // run 250, 500, 1000, 2000 and 4000 ms, then stay at 4000.
  reconnectPause = std::min(kLongestReconnectPause, std::max(kFirstReconnectPause, reconnectPause * 2));
  nextReconnect = now + reconnectPause;
  if (!rtpPush->Connect(entry.ip, entry.rtpPort)) {
    APP_LOG(0, "RtpPublisher::ReconnectRtp") << "failed to connect " << BuildUrl();
    return false;
  }
  const uint32_t old = ssrc;
  // A failed stop is only logged. The restart passes the old SSRC, and if the library returns the
  // same one the URL stays as it was reported.
  if (!rtpPush->StopPushRtp(old)) {
    APP_LOG(0, "RtpPublisher::ReconnectRtp") << "failed to stop pushing " << BuildUrl();
  }
  const uint32_t started = rtpPush->StartPushRtp(old);
  if (started == 0) {
    APP_LOG(0, "RtpPublisher::ReconnectRtp") << "failed to start pushing " << BuildUrl();
    return false;
  }
  changed = started != old;
  if (changed) {
    APP_LOG(2, "RtpPublisher::ReconnectRtp") << "rtp ssrc changed " << old << " -> " << started;
    ssrc = started;
  }
  APP_LOG(1, "RtpPublisher::ReconnectRtp") << "reconnect success " << BuildUrl();
  ++connections;
  reconnectedAt = std::chrono::steady_clock::now();
  connected = true;
  return true;
}

void RtpPublisher::CheckRtpServer() {
  if (ServerCheckHelper::Instance().CheckServer(entry.ip, entry.httpPort)) {
    // exchange lets only changes through: three misses in a row notify once. `connected` is left
    // alone, so the senders go on sending to a server reported offline.
    if (!online.exchange(true)) {
      APP_LOG(1, "RtpPublisher::CheckRtpServer") << "server online: " << entry.ip;
      NotifyConnected();
    }
  } else if (online.exchange(false)) {
    APP_LOG(1, "RtpPublisher::CheckRtpServer") << "server offline: " << entry.ip;
    NotifyDisconnected();
  }
}
