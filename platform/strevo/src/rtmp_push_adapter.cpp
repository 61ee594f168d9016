#include "strevo/rtmp_push_adapter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "congestion_episode.h"
#include "flv_session.h"
#include "platform/os/thread_annotations.h"
#include "key_ask_bound.h"
#include "key_picture_asks.h"
#include "library_log.h"
#include "media_queue.h"
#include "picture_assembler.h"
#include "session_stamps.h"
#include "stream_records.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using strevo::Log;
using strevo::MediaItem;

constexpr size_t kMaxQueuedItems = 600;           // some 8 s of 25 fps video with its sound
constexpr size_t kMaxQueuedBytes = 8u << 20;
// What a slow server leaves the viewer behind at most, in the program (not as far as the bounds
// above): queued pictures that waited longer go, up to the next key picture. The socket's send
// buffer, full while the server is slow, takes its share first, as measured by the rate sent,
// down to the smallest bound.
constexpr auto kMaxProgramDelay = 1000ms;
constexpr auto kMinQueuedDelay = 250ms;
constexpr auto kCongestionQuiet = 5s;             // without a drop: the congestion episode is over
// The socket's send buffer holds this share of a second of the stream (the kernel doubles it):
// enough to fill a path of a hundred ms round trip or more, little delay under the queue.
constexpr int kSendBufferPerSecond = 16;
constexpr int kMinSendBuffer = 16 << 10;
constexpr int kMaxSendBuffer = 1 << 20;
constexpr int kSoundKbps = 192;
constexpr size_t kEarlySound = 64;                // some 1.5 s of AAC frames
constexpr auto kCloseTimeout = 2s;                // the destructor's wait for a blocked worker
constexpr auto kFirstAttemptWait = 6s;            // StartPublish's wait for the first outcome
constexpr auto kRetryDelay = 1s;
// A session's pictures begin at a key picture handed over this long after the publish was
// answered: what joins the stream at its start is there by then. nginx-rtmp's push relay, which
// nginx starts at the publish, stands at its edge some 90 ms after it and joins the stream some
// 130 ms after it; the edge hands it pictures only from the next key picture, 2 s on.
constexpr auto kJoinersHold = 200ms;
constexpr auto kAskAgain = 1s;                    // a session that still waits asks again
constexpr auto kAskLook = 20ms;                   // how often a waiting session looks, at most

}  // namespace

StreamRtmpPushCallback::~StreamRtmpPushCallback() = default;
void StreamRtmpPushCallback::OnRtmpStatus(int) {}
void StreamRtmpPushCallback::OnRtmpKeyFrameWanted() {}
void StreamRtmpPushCallback::OnRtmpCongestion(int) {}
void StreamRtmpPushCallback::OnRtmpPicturesDropped(int) {}
void StreamRtmpPushCallback::OnRtmpReserved1(int, int) {}
void StreamRtmpPushCallback::OnRtmpReserved2(int, int) {}

// The adapter's state: the data calls queue units under `mutex`, the worker takes them and owns
// the session. Shared by the public object and nothing else; the destructor joins the worker.
struct AnyRtmpPushAdapter::Impl {
  Impl(StreamRtmpPushCallback& cb, std::string u, int retries)
      : callback(cb),
        url(std::move(u)),
        masked(strevo::MaskedUrl(url)),
        maxRetries(std::max(0, retries)),
        flv(url, masked, aborting) {}

  StreamRtmpPushCallback& callback;
  const std::string url;
  const std::string masked;
  const int maxRetries;

  Platform::Mutex mutex;
  std::condition_variable_any wake;
  strevo::MediaQueue queue GUARDED_BY(mutex){kMaxQueuedItems, kMaxQueuedBytes, kMaxProgramDelay};
  strevo::CongestionEpisode congestion GUARDED_BY(mutex){kCongestionQuiet};
  strevo::KeyPictureAsks keyAsks GUARDED_BY(mutex){strevo::KeyAskBound::Process(), kJoinersHold, kAskAgain};
  bool stopping GUARDED_BY(mutex) = false;
  bool started GUARDED_BY(mutex) = false;
  int firstOutcome GUARDED_BY(mutex) = -1;  // -1 pending, 0 failed, 1 connected
  std::string lastFailure GUARDED_BY(mutex);
  bool audioOnly GUARDED_BY(mutex) = false;
  int audioRate GUARDED_BY(mutex) = 44100;
  int audioChannels GUARDED_BY(mutex) = 2;
  int width GUARDED_BY(mutex) = 0;
  int height GUARDED_BY(mutex) = 0;
  int kbps GUARDED_BY(mutex) = 0;
  int fps GUARDED_BY(mutex) = 0;
  bool videoParamsChanged GUARDED_BY(mutex) = false;
  // A session stands: units are queued only then (the next session starts afresh, so what came
  // between is neither sent nor a congestion).
  bool inSession GUARDED_BY(mutex) = false;
  std::atomic<bool> publishing{false};
  std::atomic<uint64_t> session{0};   // counts the sessions begun

  // Producer side.
  Platform::Mutex producerMutex;
  strevo::PictureAssembler assembler GUARDED_BY(producerMutex){session};

  // Worker side.
  std::thread worker;
  std::atomic<bool> aborting{false};  // set by the destructor: blocking calls end at once
  strevo::FlvSession flv;
  strevo::SessionStamps stamps;
  // Sound that came while the session's first picture was still on its way; what is stamped
  // from that picture on follows it out.
  std::deque<MediaItem> earlySound;
  int lastStatus = -1;
  int sendBuffer = 0;  // the size asked for this session's socket

  void Status(int status) {
    if (status == lastStatus) return;
    lastStatus = status;
    callback.OnRtmpStatus(status);
  }

  // Producer operations.
  void TakeH264(const uint8_t* data, size_t size, uint32_t pts, bool pictureEnd) {
    Platform::MutexLock lock(producerMutex);
    assembler.Take(data, size, pts, pictureEnd, [this](MediaItem item) { Enqueue(std::move(item)); });
  }

  void Enqueue(MediaItem item) {
    const Clock::time_point now = Clock::now();
    item.queuedAt = now;
    {
      Platform::MutexLock lock(mutex);
      if (stopping || !inSession) return;
      if (item.video && (audioOnly || !keyAsks.Picture(item.key, now))) return;
      const uint64_t dropped = queue.DroppedPictures();
      const auto waited = queue.Empty() ? Clock::duration{} : now - queue.OldestQueuedAt();
      queue.Push(std::move(item));
      if (queue.DroppedPictures() != dropped) congestion.NoteDrop(now, waited, dropped);
    }
    wake.notify_one();
  }

  // Tells the callback what the data calls noted: an episode begun, once; with `tick`, the
  // pictures dropped since the last tick and an episode's end. On the worker.
  void TellCongestion(bool tick) {
    strevo::CongestionEpisode::News news;
    {
      Platform::MutexLock lock(mutex);
      news = congestion.Take(tick, Clock::now(), queue.DroppedPictures());
    }
    if (news.began) {
      Log(strevo::kLogInfo, "congestion to " + masked + ": the oldest unit waited " +
                                std::to_string(news.queuedMs) +
                                " ms; pictures are dropped up to the next key picture");
      callback.OnRtmpCongestion(news.queuedMs);
    }
    if (news.dropped > 0) {
      callback.OnRtmpPicturesDropped(
          static_cast<int>(std::min<uint64_t>(news.dropped, std::numeric_limits<int>::max())));
    }
    if (news.ended) {
      Log(strevo::kLogInfo,
          "congestion to " + masked + " over: " + std::to_string(news.episodeDropped) +
              " pictures dropped in " +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(news.lasted).count()) +
              " ms");
    }
  }

  // The queue's time bound: what the send buffer, when full, holds at the rate sent of late
  // (`sent` bytes over `elapsed`) is taken off the program's whole bound.
  void BoundQueue(int64_t sent, Clock::duration elapsed) {
    Clock::duration bound = kMinQueuedDelay;
    if (sent > 0 && elapsed > Clock::duration::zero()) {
      // The kernel takes twice the size asked for, its bookkeeping included.
      const auto kernel = elapsed * (2 * static_cast<int64_t>(sendBuffer)) / sent;
      bound = std::clamp<Clock::duration>(kMaxProgramDelay - kernel, kMinQueuedDelay, kMaxProgramDelay);
    }
    Platform::MutexLock lock(mutex);
    queue.SetMaxDelay(bound);
  }

  // A send buffer sized to the stream's rate, so that the kernel does not hold seconds of it.
  int SendBufferBytes() {
    Platform::MutexLock lock(mutex);
    const int64_t bytesPerSecond = (static_cast<int64_t>(audioOnly ? 0 : kbps) + kSoundKbps) * 1000 / 8;
    return static_cast<int>(
        std::clamp<int64_t>(bytesPerSecond / kSendBufferPerSecond, kMinSendBuffer, kMaxSendBuffer));
  }

  // Worker operations.
  bool Open() {
    EndSession();
    sendBuffer = SendBufferBytes();
    if (!flv.Open(sendBuffer)) return NoteFailure();
    earlySound.clear();
    return true;
  }

  void EndSession() {
    stamps.End();
    flv.Close();
  }

  bool WriteHeader(const MediaItem& first) {
    strevo::FlvSession::Params params;
    {
      Platform::MutexLock lock(mutex);
      params.audioOnly = audioOnly;
      params.audioRate = audioRate;
      params.audioChannels = audioChannels;
      params.width = width;
      params.height = height;
      params.kbps = kbps;
      params.fps = fps;
      videoParamsChanged = false;
    }
    if (!flv.WriteHeader(first, params)) return NoteFailure();
    stamps.Begin(strevo::StreamRecords::Process().TimelineOf(url), first);
    return true;
  }

  bool Write(const MediaItem& item) {
    if (!flv.Carries(item)) return true;
    int64_t ms = 0;
    if (!stamps.Stamp(item, ms)) return true;
    if (item.video) UpdateVideoMetadata();
    return flv.Write(item, ms) || NoteFailure();
  }

  // Keeps the session's last failure for LastFailure; false, as the failed call.
  bool NoteFailure() {
    Platform::MutexLock lock(mutex);
    lastFailure = flv.LastFailure();
    return false;
  }

  void UpdateVideoMetadata() {
    int rateKbps, frames;
    {
      Platform::MutexLock lock(mutex);
      if (!videoParamsChanged) return;
      videoParamsChanged = false;
      rateKbps = kbps;
      frames = fps;
    }
    flv.UpdateVideoMetadata(rateKbps, frames);
  }

  // Sends until the connection fails (false) or the adapter ends (true).
  bool Pump() {
    auto lastReport = Clock::now();
    auto nextReport = lastReport + 1s;
    int64_t bytesAtReport = flv.BytesSent();
    for (;;) {
      MediaItem item;
      int delayMs = 0;
      {
        Platform::UniqueMutexLock lock(mutex);
        // A session that waits for its key picture looks again when it may ask, whether or not
        // units come meanwhile (the pictures it does not take wake nothing).
        Clock::time_point until = nextReport;
        if (!audioOnly && keyAsks.Waiting()) {
          until = std::min(until, std::max(keyAsks.NextLook(), Clock::now() + kAskLook));
        }
        while (!stopping && queue.Empty() && Clock::now() < until) wake.wait_until(lock, until);
        const bool askKey = !audioOnly && keyAsks.Due(Clock::now());
        // What is queued at the end still goes out, within the destructor's close time-out.
        if (stopping && queue.Empty()) return true;
        if (!queue.Empty()) delayMs = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - queue.OldestQueuedAt()).count());
        const bool got = queue.Pop(item);
        lock.unlock();
        TellCongestion(false);
        if (askKey) callback.OnRtmpKeyFrameWanted();
        if (got) {
          const bool first = !flv.HeaderWritten();
          if (first) {
            const bool onlyAudio = !NeedsVideo();
            const bool canStart = onlyAudio ? !item.video : (item.video && item.key);
            if (!canStart) {  // nothing goes out before both sequence headers
              if (!item.video) {
                earlySound.push_back(std::move(item));
                if (earlySound.size() > kEarlySound) earlySound.pop_front();
              }
              continue;
            }
            if (!WriteHeader(item)) return false;
          }
          if (!Write(item)) return false;
          if (first) {
            for (MediaItem& sound : earlySound) {
              if (!Write(sound)) return false;
            }
            earlySound.clear();
          }
        }
      }
      if (Clock::now() >= nextReport) {
        TellCongestion(true);
        const int64_t bytes = flv.BytesSent();
        const auto now = Clock::now();
        BoundQueue(bytes - bytesAtReport, now - lastReport);
        callback.OnRtmpStatusEvent(delayMs, static_cast<int>((bytes - bytesAtReport) * 8 / 1000));
        bytesAtReport = bytes;
        lastReport = now;
        nextReport = now + 1s;
      }
    }
  }

  bool Stopping() {
    Platform::MutexLock lock(mutex);
    return stopping;
  }

  bool NeedsVideo() {
    Platform::MutexLock lock(mutex);
    return !audioOnly;
  }

  void ReportFirst(bool connected) {
    Platform::MutexLock lock(mutex);
    if (firstOutcome < 0) {
      firstOutcome = connected ? 1 : 0;
      wake.notify_all();
    }
  }

  bool WaitRetry() {
    Platform::UniqueMutexLock lock(mutex);
    return !wake.wait_for(lock, kRetryDelay, [&]() REQUIRES(mutex) { return stopping; });
  }

  void Run() {
    int attempt = 0;
    for (;;) {
      if (Stopping()) break;
      if (attempt > 0) {
        Status(kStrevoReconnecting);
        Log(strevo::kLogInfo, "reconnecting to " + masked + ", attempt " + std::to_string(attempt));
        callback.OnRtmpReconnecting(attempt);
      } else {
        Status(kStrevoConnecting);
        Log(strevo::kLogInfo, "connecting to " + masked);
      }
      const bool opened = Open();
      if (!opened) {
        ReportFirst(false);
        if (attempt >= maxRetries) {
          Status(kStrevoFailed);
          Log(strevo::kLogInfo, "giving up on " + masked);
          break;
        }
        ++attempt;
        if (!WaitRetry()) break;
        continue;
      }
      {
        Platform::MutexLock lock(mutex);
        queue.Clear();  // a new session starts at a key frame
        inSession = true;
        keyAsks.SessionBegins(Clock::now());
        ++session;
      }
      publishing = true;
      Status(kStrevoPublishing);
      Log(strevo::kLogInfo, "publishing to " + masked);
      strevo::StreamRecords::Process().ExchangeFailing(url, false);  // a run of failures ends
      // Reported before StartPublish returns, so a caller's view of the connection is current.
      callback.OnRtmpConnected();
      ReportFirst(true);
      // The session's pictures are sent from a key picture on: Pump asks for one once the
      // joiners' hold has passed, not waiting for the encoder's next scheduled one.
      const bool ended = Pump();
      {
        Platform::MutexLock lock(mutex);
        inSession = false;
        keyAsks.SessionEnds();
        queue.Clear();
      }
      publishing = false;
      EndSession();
      if (ended || Stopping()) break;
      Status(kStrevoDisconnected);
      callback.OnRtmpDisconnect();
      if (maxRetries == 0) {
        Status(kStrevoFailed);
        break;
      }
      attempt = 1;
      if (!WaitRetry()) break;
    }
    EndSession();
    ReportFirst(false);
  }
};

AnyRtmpPushAdapter::AnyRtmpPushAdapter(StreamRtmpPushCallback& callback, const std::string& url,
                                       int maxRetries)
    : impl_(std::make_shared<Impl>(callback, url, maxRetries)) {}

AnyRtmpPushAdapter::~AnyRtmpPushAdapter() {
  {
    Platform::MutexLock lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  if (impl_->worker.joinable()) {
    // A worker blocked in the network gets until the close time-out, then is cut off.
    std::thread watchdog;
    std::mutex m;
    std::condition_variable done;
    bool joined = false;
    watchdog = std::thread([&] {
      std::unique_lock<std::mutex> lock(m);
      if (!done.wait_for(lock, kCloseTimeout, [&] { return joined; })) impl_->aborting = true;
    });
    impl_->worker.join();
    {
      std::lock_guard<std::mutex> lock(m);
      joined = true;
    }
    done.notify_all();
    watchdog.join();
  }
}

bool AnyRtmpPushAdapter::StartPublish() {
  Platform::UniqueMutexLock lock(impl_->mutex);
  if (impl_->started) return impl_->publishing;
  if (impl_->url.rfind("rtmp://", 0) != 0) {
    Log(strevo::kLogError, "not an rtmp:// URL: " + impl_->masked);
    return false;
  }
  impl_->started = true;
  Impl* impl = impl_.get();
  impl_->worker = std::thread([impl] { impl->Run(); });
  impl_->wake.wait_for(lock, kFirstAttemptWait, [&]() REQUIRES(impl_->mutex) { return impl_->firstOutcome >= 0; });
  return impl_->firstOutcome == 1;
}

std::string AnyRtmpPushAdapter::LastFailure() const {
  Platform::MutexLock lock(impl_->mutex);
  return impl_->lastFailure;
}

void AnyRtmpPushAdapter::EnableOnlyAudioMode() {
  Platform::MutexLock lock(impl_->mutex);
  impl_->audioOnly = true;
}

void AnyRtmpPushAdapter::SetAudioParameter(int, int sampleRate, int, int channels) {
  Platform::MutexLock lock(impl_->mutex);
  if (sampleRate > 0) impl_->audioRate = sampleRate;
  if (channels > 0 && channels <= 8) impl_->audioChannels = channels;
}

void AnyRtmpPushAdapter::SetVideoParameter(int width, int height, int kbps, int fps) {
  Platform::MutexLock lock(impl_->mutex);
  impl_->width = std::max(0, width);
  impl_->height = std::max(0, height);
  impl_->kbps = std::max(0, kbps);
  impl_->fps = std::max(0, fps);
  impl_->videoParamsChanged = true;
}

void AnyRtmpPushAdapter::SetH264Data(uint8_t* data, int size, unsigned int pts, bool pictureEnd) {
  if (!data || size <= 0) return;
  impl_->TakeH264(data, static_cast<size_t>(size), pts, pictureEnd);
}

void AnyRtmpPushAdapter::SetH264Data(uint8_t* data, int size, unsigned int pts) {
  SetH264Data(data, size, pts, false);
}

void AnyRtmpPushAdapter::SetAacData(uint8_t* data, int size, unsigned int pts) {
  if (!data || size <= 0) return;
  strevo::MediaItem item;
  item.pts = pts;
  item.data.assign(data, data + size);
  impl_->Enqueue(std::move(item));
}
