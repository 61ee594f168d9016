#include "strevo/rtmp_push_adapter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "media_queue.h"
#include "platform/media_units/h264_units.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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
constexpr auto kOpenTimeout = 5s;                 // TCP, handshake and the publish answer
constexpr auto kWriteTimeout = 5s;                // one message into a server that stopped reading
constexpr auto kCloseTimeout = 2s;
constexpr auto kFirstAttemptWait = 6s;            // StartPublish's wait for the first outcome
constexpr auto kRetryDelay = 1s;
constexpr auto kKeyAskInterval = 100ms;          // between two asks for a key picture
constexpr size_t kMaxTimelines = 256;             // streams whose timeline the process keeps
// A session continues its URL's timeline while its stamps stay under this, far from the 31 bits
// an FLV stamp has.
constexpr int64_t kMaxContinuedStampMs = int64_t{1} << 30;

std::mutex g_logMutex;
std::function<void(const std::string&)> g_logText;              // guarded by g_logMutex
std::function<void(const std::string&, int)> g_logLeveled;      // guarded by g_logMutex

void Log(int level, const std::string& text) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  if (g_logLeveled) {
    g_logLeveled(text, level);
  } else if (g_logText) {
    g_logText(text);
  }
}

// "rtmp://host:port/app/key" -> "rtmp://host:port/app/***": the stream key is a credential.
std::string MaskedUrl(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t hostEnd = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (hostEnd == std::string::npos) return url;
  const size_t appEnd = url.find('/', hostEnd + 1);
  if (appEnd == std::string::npos) return url;
  return url.substr(0, appEnd + 1) + "***";
}

int64_t Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// The status a server answered the last publish of this thread with, as libavformat logs it
// ("Server error: Already publishing"); it returns only a code.
thread_local std::string t_serverError;

void CatchServerErrors(void* avcl, int level, const char* fmt, va_list args) {
  if (fmt && std::strncmp(fmt, "Server error: ", 14) == 0) {
    va_list copy;
    va_copy(copy, args);
    char text[256] = {};
    int prefix = 0;
    av_log_format_line2(avcl, level, fmt, copy, text, sizeof text, &prefix);
    va_end(copy);
    t_serverError = text;
  }
  av_log_default_callback(avcl, level, fmt, args);
}

// Why an attempt or a connection failed, in the words of the warning: handshake failed, refused,
// reset, timed out, closed by the server, or the server's refusal of the publish (stream name in
// use, publish refused).
std::string FailureWord(int code, bool opening) {
  std::string reason;
  if (opening && !t_serverError.empty()) {
    const bool inUse = t_serverError.find("Already publishing") != std::string::npos ||
                       t_serverError.find("BadName") != std::string::npos;
    reason = inUse ? "stream name in use" : "publish refused";
  } else if (code == AVERROR(ECONNREFUSED)) {
    reason = "refused";
  } else if (code == AVERROR(ECONNRESET)) {
    reason = "reset";
  } else if (code == AVERROR_EXIT || code == AVERROR(ETIMEDOUT)) {
    reason = "timed out";
  } else if (code == AVERROR_EOF || code == AVERROR(EPIPE)) {
    reason = "closed by the server";
  } else if (code == AVERROR(EHOSTUNREACH) || code == AVERROR(ENETUNREACH)) {
    reason = "unreachable";
  } else if (opening) {
    reason = "handshake failed";
  } else {
    reason = "failed";
  }
  return reason;
}

// The timeline of one stream URL, kept for the process: every session to the URL stamps from
// one origin, so a player that stays on the server across a reconnect or a new publication
// never sees time go back.
struct Timeline {
  struct Track {
    bool any = false;
    uint32_t pts = 0;   // the last unit sent
    int64_t stamp = 0;  // its stamp, ms from the origin
  };
  bool hasOrigin = false;
  uint32_t origin = 0;
  Track video, audio;
};

struct StreamRecord {
  Timeline timeline;
  bool failing = false;  // the last attempt failed: a run of failures is warned about once
};

std::mutex g_streamsMutex;
std::map<std::string, StreamRecord> g_streams;  // by URL; guarded by g_streamsMutex

StreamRecord& RecordOfLocked(const std::string& url) {
  if (g_streams.size() >= kMaxTimelines && !g_streams.count(url)) g_streams.erase(g_streams.begin());
  return g_streams[url];
}

Timeline LoadTimeline(const std::string& url) {
  std::lock_guard<std::mutex> lock(g_streamsMutex);
  return RecordOfLocked(url).timeline;
}

void StoreTimeline(const std::string& url, const Timeline& timeline) {
  std::lock_guard<std::mutex> lock(g_streamsMutex);
  RecordOfLocked(url).timeline = timeline;
}

// Marks the URL failing or not; whether it was.
bool ExchangeFailing(const std::string& url, bool failing) {
  std::lock_guard<std::mutex> lock(g_streamsMutex);
  return std::exchange(RecordOfLocked(url).failing, failing);
}

void AppendAnnexB(std::vector<uint8_t>& out, const Platform::H264Unit& nal) {
  static const uint8_t kStartCode[] = {0, 0, 0, 1};
  out.insert(out.end(), kStartCode, kStartCode + 4);
  out.insert(out.end(), nal.data, nal.data + nal.size);
}

int SampleRateIndex(int rate) {
  static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                               22050, 16000, 12000, 11025, 8000,  7350};
  for (int i = 0; i < 13; ++i) {
    if (kRates[i] == rate) return i;
  }
  return 4;
}

}  // namespace

StreamRtmpPushCallback::~StreamRtmpPushCallback() = default;
void StreamRtmpPushCallback::OnRtmpStatus(int) {}
void StreamRtmpPushCallback::OnRtmpKeyFrameWanted() {}
void StreamRtmpPushCallback::OnRtmpCongestion(int) {}
void StreamRtmpPushCallback::OnRtmpPicturesDropped(int) {}
void StreamRtmpPushCallback::OnRtmpReserved1(int, int) {}
void StreamRtmpPushCallback::OnRtmpReserved2(int, int) {}

void SetStrevoLogCallback(std::function<void(const std::string&)> text,
                          std::function<void(const std::string&, int)> leveled) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_logText = std::move(text);
  g_logLeveled = std::move(leveled);
}

struct AnyRtmpPushAdapter::Impl {
  Impl(StreamRtmpPushCallback& cb, std::string u, int retries)
      : callback(cb), url(std::move(u)), masked(MaskedUrl(url)), maxRetries(std::max(0, retries)) {}

  StreamRtmpPushCallback& callback;
  const std::string url;
  const std::string masked;
  const int maxRetries;

  std::mutex mutex;
  std::condition_variable wake;
  strevo::MediaQueue queue{kMaxQueuedItems, kMaxQueuedBytes, kMaxProgramDelay};  // guarded by mutex
  // The congestion episode: from a picture dropped to the bounds until kCongestionQuiet without
  // one. All guarded by mutex.
  bool congested = false;
  bool congestionToTell = false;
  int congestionQueuedMs = 0;
  Clock::time_point congestionSince, lastDropAt;
  uint64_t droppedBeforeEpisode = 0;
  uint64_t droppedTold = 0;  // pictures reported through OnRtmpPicturesDropped
  bool stopping = false;                                        // guarded by mutex
  bool started = false;                                         // guarded by mutex
  int firstOutcome = -1;  // -1 pending, 0 failed, 1 connected; guarded by mutex
  std::string lastFailure;                                      // guarded by mutex
  bool audioOnly = false;                                       // guarded by mutex
  int audioRate = 44100, audioChannels = 2;                     // guarded by mutex
  int width = 0, height = 0, kbps = 0, fps = 0;                 // guarded by mutex
  bool videoParamsChanged = false;                              // guarded by mutex
  // A session stands: units are queued only then (the next session starts afresh, so what came
  // between is neither sent nor a congestion). Guarded by mutex.
  bool inSession = false;
  bool awaitingKey = false;   // the session has had no key picture yet; guarded by mutex
  bool keyWanted = false;     // the worker is to ask the user for one; guarded by mutex
  Clock::time_point lastKeyAsk;                                 // guarded by mutex
  std::atomic<bool> publishing{false};
  std::atomic<uint64_t> session{0};   // counts the sessions begun

  // Producer side: the picture being gathered from the units of one pts.
  std::mutex producerMutex;
  std::vector<uint8_t> picture;       // guarded by producerMutex
  uint32_t picturePts = 0;            // guarded by producerMutex
  bool pictureKey = false;            // guarded by producerMutex
  bool pictureHasSlice = false;       // guarded by producerMutex
  uint64_t pictureSession = 0;        // the session the picture began in; guarded by producerMutex
  std::vector<uint8_t> sps, pps;      // the parameter sets in force; guarded by producerMutex

  // Worker side.
  std::thread worker;
  std::atomic<int64_t> deadlineNs{0};
  std::atomic<bool> aborting{false};  // set by the destructor: blocking calls end at once
  AVFormatContext* format = nullptr;
  AVStream* videoStream = nullptr;
  AVStream* audioStream = nullptr;
  bool headerWritten = false;
  std::vector<uint8_t> sentParamSets;
  Timeline timeline;          // the URL's, for the session
  int64_t sessionStartMs = 0;  // the stamp of the session's first unit
  // Sound that came while the session's first picture was still on its way; what is stamped
  // from that picture on follows it out.
  std::deque<strevo::MediaItem> earlySound;
  int lastStatus = -1;
  int sendBuffer = 0;  // the size asked for this session's socket
  AVCodecParserContext* parser = nullptr;  // reads the picture size from new parameter sets

  ~Impl() {
    if (parser) av_parser_close(parser);
  }

  // The coded size that the parameter sets of a key picture give, or false when unreadable.
  bool PictureSize(const strevo::MediaItem& item, int& w, int& h) {
    if (!parser) parser = av_parser_init(AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(nullptr);
    if (!parser || !context) {
      avcodec_free_context(&context);
      return false;
    }
    parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    std::vector<uint8_t> unit(item.paramSets);
    unit.insert(unit.end(), item.data.begin(), item.data.end());
    unit.resize(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    uint8_t* out = nullptr;
    int outSize = 0;
    av_parser_parse2(parser, context, &out, &outSize, unit.data(),
                     static_cast<int>(unit.size() - AV_INPUT_BUFFER_PADDING_SIZE), AV_NOPTS_VALUE,
                     AV_NOPTS_VALUE, 0);
    avcodec_free_context(&context);
    if (parser->width <= 0 || parser->height <= 0) return false;
    w = parser->width;
    h = parser->height;
    return true;
  }

  static int Interrupt(void* opaque) {
    auto* self = static_cast<Impl*>(opaque);
    if (self->aborting) return 1;
    return Clock::now().time_since_epoch().count() > self->deadlineNs ? 1 : 0;
  }
  void Arm(Clock::duration d) { deadlineNs = (Clock::now() + d).time_since_epoch().count(); }

  void Status(int status) {
    if (status == lastStatus) return;
    lastStatus = status;
    callback.OnRtmpStatus(status);
  }

  // Producer operations.
  void FlushPictureLocked() {
    // A picture begun before this session (its last units came before a loss, the rest of the
    // stream after it) must not open the session with a time from before the loss.
    if (!pictureHasSlice || pictureSession != session.load()) {
      pictureHasSlice = false;
      picture.clear();
      pictureKey = false;
      return;
    }
    strevo::MediaItem item;
    item.video = true;
    item.key = pictureKey;
    item.pts = picturePts;
    item.data = std::move(picture);
    if (pictureKey && !sps.empty() && !pps.empty()) {
      item.paramSets.reserve(sps.size() + pps.size() + 8);
      AppendAnnexB(item.paramSets, {sps.data(), sps.size()});
      AppendAnnexB(item.paramSets, {pps.data(), pps.size()});
    }
    picture.clear();
    pictureKey = false;
    pictureHasSlice = false;
    if (item.key && item.paramSets.empty()) item.key = false;  // undecodable without them
    Enqueue(std::move(item));
  }

  void Enqueue(strevo::MediaItem item) {
    const Clock::time_point now = Clock::now();
    item.queuedAt = now;
    bool dropWantsKey;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopping || !inSession) return;
      if (item.video && audioOnly) return;
      if (item.video && awaitingKey) {
        // A picture the session cannot start with: the request for a key picture went astray
        // or is still on its way; ask again, not at every picture.
        if (item.key)
          awaitingKey = false;
        else if (now - lastKeyAsk >= kKeyAskInterval)
          keyWanted = true;
      }
      const uint64_t dropped = queue.DroppedPictures();
      const auto waited = queue.Empty() ? Clock::duration{} : now - queue.OldestQueuedAt();
      dropWantsKey = queue.Push(std::move(item));
      if (queue.DroppedPictures() != dropped) NoteDropLocked(now, waited, dropped);
    }
    wake.notify_one();
    // At once, not after the worker's write in progress: the stream waits for this picture.
    if (dropWantsKey) callback.OnRtmpKeyFrameWanted();
  }

  void NoteDropLocked(Clock::time_point now, Clock::duration waited, uint64_t droppedBefore) {
    lastDropAt = now;
    if (congested) return;
    congested = true;
    congestionToTell = true;
    congestionSince = now;
    droppedBeforeEpisode = droppedBefore;
    congestionQueuedMs = static_cast<int>(Ms(waited));
  }

  // Tells the callback what the data calls noted: an episode begun, once; with `tick`, the
  // pictures dropped since the last tick and an episode's end. On the worker.
  void TellCongestion(bool tick) {
    bool began = false, ended = false;
    int queuedMs = 0;
    uint64_t dropped = 0, episodeDropped = 0;
    Clock::duration lasted{};
    {
      std::lock_guard<std::mutex> lock(mutex);
      began = std::exchange(congestionToTell, false);
      queuedMs = congestionQueuedMs;
      if (tick) {
        dropped = queue.DroppedPictures() - droppedTold;
        droppedTold = queue.DroppedPictures();
        if (congested && Clock::now() - lastDropAt >= kCongestionQuiet) {
          congested = false;
          ended = true;
          episodeDropped = queue.DroppedPictures() - droppedBeforeEpisode;
          lasted = lastDropAt - congestionSince;
        }
      }
    }
    if (began) {
      Log(0, "congestion to " + masked + ": the oldest unit waited " + std::to_string(queuedMs) +
                 " ms; pictures are dropped up to the next key picture");
      callback.OnRtmpCongestion(queuedMs);
    }
    if (dropped > 0) {
      callback.OnRtmpPicturesDropped(static_cast<int>(std::min<uint64_t>(dropped, std::numeric_limits<int>::max())));
    }
    if (ended) {
      Log(0, "congestion to " + masked + " over: " + std::to_string(episodeDropped) + " pictures dropped in " +
                 std::to_string(Ms(lasted)) + " ms");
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
    std::lock_guard<std::mutex> lock(mutex);
    queue.SetMaxDelay(bound);
  }

  // A send buffer sized to the stream's rate, so that the kernel does not hold seconds of it.
  int SendBufferBytes() {
    std::lock_guard<std::mutex> lock(mutex);
    const int64_t bytesPerSecond = (static_cast<int64_t>(audioOnly ? 0 : kbps) + kSoundKbps) * 1000 / 8;
    return static_cast<int>(
        std::clamp<int64_t>(bytesPerSecond / kSendBufferPerSecond, kMinSendBuffer, kMaxSendBuffer));
  }

  void TakeH264(const uint8_t* data, size_t size, uint32_t pts, bool pictureEnd) {
    std::lock_guard<std::mutex> lock(producerMutex);
    if (pictureHasSlice && pts != picturePts) FlushPictureLocked();
    for (const Platform::H264Unit& nal : Platform::SplitAnnexB(data, size)) {
      if (nal.Vcl() && nal.FirstSlice() && pictureHasSlice) FlushPictureLocked();
      picturePts = pts;
      if (picture.empty() && !pictureHasSlice) pictureSession = session.load();
      switch (nal.Type()) {
        case 7: sps.assign(nal.data, nal.data + nal.size); break;
        case 8: pps.assign(nal.data, nal.data + nal.size); break;
        case 9: break;  // access unit delimiters carry nothing FLV needs
        default:
          if (nal.Vcl()) {
            pictureHasSlice = true;
            if (nal.Type() == 5) pictureKey = true;
          }
          AppendAnnexB(picture, nal);
      }
    }
    if (pictureEnd && pictureHasSlice) FlushPictureLocked();
  }

  // Worker operations.
  bool Open() {
    Close();
    AVFormatContext* ctx = nullptr;
    int rc = avformat_alloc_output_context2(&ctx, nullptr, "flv", url.c_str());
    if (rc < 0 || !ctx) {
      Log(2, "cannot make the flv muxer: " + AvError(rc));
      return false;
    }
    format = ctx;
    format->interrupt_callback = {&Impl::Interrupt, this};
    Arm(kOpenTimeout);
    // Messages go out as they are written, not held back by Nagle's algorithm for an
    // acknowledgement: the stream is paced by its sources.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "tcp_nodelay", "1", 0);
    sendBuffer = SendBufferBytes();
    av_dict_set_int(&options, "send_buffer_size", sendBuffer, 0);
    t_serverError.clear();
    rc = avio_open2(&format->pb, url.c_str(), AVIO_FLAG_WRITE, &format->interrupt_callback, &options);
    av_dict_free(&options);
    if (rc < 0) {
      Failed("cannot publish to ", rc, true);
      Close();
      return false;
    }
    headerWritten = false;
    sentParamSets.clear();
    timeline = LoadTimeline(url);
    earlySound.clear();
    return true;
  }

  // A failed attempt or a lost connection. The first failure of a run is a warning naming the
  // server and the reason; the run's further attempts are information.
  void Failed(const std::string& what, int code, bool opening) {
    if (aborting) return;  // cut off by the destructor
    const std::string word = FailureWord(code, opening);
    {
      std::lock_guard<std::mutex> lock(mutex);
      lastFailure = word;
    }
    const std::string line = what + masked + ": " + word + " (" + AvError(code) + ")";
    Log(ExchangeFailing(url, true) ? 0 : 1, line);
  }

  void Close() {
    if (!format) return;
    if (headerWritten) StoreTimeline(url, timeline);
    if (format->pb) {
      if (headerWritten && !aborting) {
        Arm(kCloseTimeout);
        av_write_trailer(format);
      }
      Arm(aborting ? 0s : kCloseTimeout);
      avio_closep(&format->pb);
    }
    avformat_free_context(format);
    format = nullptr;
    videoStream = audioStream = nullptr;
    headerWritten = false;
  }

  static bool SetExtradata(AVCodecParameters* par, const std::vector<uint8_t>& bytes) {
    av_freep(&par->extradata);
    par->extradata_size = 0;
    par->extradata = static_cast<uint8_t*>(av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata) return false;
    std::memcpy(par->extradata, bytes.data(), bytes.size());
    par->extradata_size = static_cast<int>(bytes.size());
    return true;
  }

  // The header goes out with the first key picture (or the first sound in audio-only mode), so
  // that both sequence headers precede every frame.
  bool WriteHeader(const strevo::MediaItem& first) {
    bool onlyAudio;
    int rate, channels, w, h, rateKbps, frames;
    {
      std::lock_guard<std::mutex> lock(mutex);
      onlyAudio = audioOnly;
      rate = audioRate;
      channels = audioChannels;
      w = width;
      h = height;
      rateKbps = kbps;
      frames = fps;
      videoParamsChanged = false;
    }
    if (!onlyAudio) {
      videoStream = avformat_new_stream(format, nullptr);
      if (!videoStream) return false;
      AVCodecParameters* par = videoStream->codecpar;
      PictureSize(first, w, h);
      par->codec_type = AVMEDIA_TYPE_VIDEO;
      par->codec_id = AV_CODEC_ID_H264;
      par->width = w;
      par->height = h;
      par->bit_rate = static_cast<int64_t>(rateKbps) * 1000;
      if (frames > 0) videoStream->avg_frame_rate = AVRational{frames, 1};
      videoStream->time_base = AVRational{1, 1000};
      if (!SetExtradata(par, first.paramSets)) return false;
      sentParamSets = first.paramSets;
    }
    audioStream = avformat_new_stream(format, nullptr);
    if (!audioStream) return false;
    AVCodecParameters* par = audioStream->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = AV_CODEC_ID_AAC;
    par->profile = FF_PROFILE_AAC_LOW;
    par->sample_rate = rate;
    av_channel_layout_default(&par->ch_layout, channels);
    par->frame_size = 1024;
    audioStream->time_base = AVRational{1, 1000};
    const int config = (2 << 11) | (SampleRateIndex(rate) << 7) | ((channels & 0xf) << 3);
    if (!SetExtradata(par, {static_cast<uint8_t>(config >> 8), static_cast<uint8_t>(config)}))
      return false;

    AVDictionary* options = nullptr;
    av_dict_set(&options, "flvflags", "no_duration_filesize", 0);
    Arm(kWriteTimeout);
    const int rc = avformat_write_header(format, &options);
    av_dict_free(&options);
    if (rc < 0) {
      Failed("cannot start the stream to ", rc, false);
      return false;
    }
    headerWritten = true;
    // A session long after the last one to the URL (a later live in a process that has run for
    // weeks) starts a timeline of its own: continued, its step from the last unit would read as
    // one back across the wrap of the 32-bit clock, or its stamps would overrun FLV's.
    if (timeline.hasOrigin && !Continues(first)) timeline = Timeline{};
    if (!timeline.hasOrigin) {
      timeline.hasOrigin = true;
      timeline.origin = first.pts;
    }
    sessionStartMs = StampOf(first);
    return true;
  }

  // Whether the session that begins with `first` can go on with the loaded timeline.
  bool Continues(const strevo::MediaItem& first) const {
    const Timeline::Track& track = first.video ? timeline.video : timeline.audio;
    const uint32_t fromPts = track.any ? track.pts : timeline.origin;
    const int64_t fromStamp = track.any ? track.stamp : 0;
    const int64_t step = static_cast<int32_t>(first.pts - fromPts);
    return step >= 0 && fromStamp + step < kMaxContinuedStampMs;
  }

  // Milliseconds from the timeline's origin. The step from the track's last unit keeps the time
  // right across the wrap of the 32-bit millisecond clock.
  int64_t StampOf(const strevo::MediaItem& item) const {
    const Timeline::Track& track = item.video ? timeline.video : timeline.audio;
    return track.any ? track.stamp + static_cast<int32_t>(item.pts - track.pts)
                     : static_cast<int32_t>(item.pts - timeline.origin);
  }

  bool Write(strevo::MediaItem& item) {
    AVStream* stream = item.video ? videoStream : audioStream;
    if (!stream) return true;
    // Every unit keeps its own time. One that would step back on its track, or that is stamped
    // before the session's first unit (sound from before the first picture), is dropped: held
    // at a later time it would squeeze the steps behind it and move sound against pictures.
    const int64_t ms = StampOf(item);
    Timeline::Track& track = item.video ? timeline.video : timeline.audio;
    if (ms < sessionStartMs || (track.any && ms < track.stamp)) return true;
    track = {true, item.pts, ms};

    AVPacket* packet = av_packet_alloc();
    if (!packet) return false;
    if (av_new_packet(packet, static_cast<int>(item.data.size())) < 0) {
      av_packet_free(&packet);
      return false;
    }
    std::memcpy(packet->data, item.data.data(), item.data.size());
    packet->stream_index = stream->index;
    packet->pts = packet->dts = av_rescale_q(ms, AVRational{1, 1000}, stream->time_base);
    if (item.key) packet->flags |= AV_PKT_FLAG_KEY;
    if (item.video && item.key && item.paramSets != sentParamSets) {
      // New SPS/PPS: the muxer sends a new AVC sequence header before this picture.
      uint8_t* side = av_packet_new_side_data(packet, AV_PKT_DATA_NEW_EXTRADATA, item.paramSets.size());
      if (side) {
        std::memcpy(side, item.paramSets.data(), item.paramSets.size());
        sentParamSets = item.paramSets;
      }
      int w = 0, h = 0;
      if (PictureSize(item, w, h) && (w != stream->codecpar->width || h != stream->codecpar->height)) {
        stream->codecpar->width = w;
        stream->codecpar->height = h;
        format->event_flags |= AVFMT_EVENT_FLAG_METADATA_UPDATED;
      }
    }
    if (item.video) UpdateVideoMetadata();
    Arm(kWriteTimeout);
    const int rc = av_write_frame(format, packet);
    av_packet_free(&packet);
    if (rc < 0) {
      Failed("lost the stream to ", rc, false);
      return false;
    }
    return true;
  }

  void UpdateVideoMetadata() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!videoParamsChanged) return;
    videoParamsChanged = false;
    videoStream->codecpar->bit_rate = static_cast<int64_t>(kbps) * 1000;
    if (fps > 0) videoStream->avg_frame_rate = AVRational{fps, 1};
    format->event_flags |= AVFMT_EVENT_FLAG_METADATA_UPDATED;
  }

  // Sends until the connection fails (false) or the adapter ends (true).
  bool Pump() {
    auto lastReport = Clock::now();
    auto nextReport = lastReport + 1s;
    int64_t bytesAtReport = format->pb ? avio_tell(format->pb) : 0;
    for (;;) {
      strevo::MediaItem item;
      int delayMs = 0;
      {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping && queue.Empty() && !keyWanted && Clock::now() < nextReport)
          wake.wait_until(lock, nextReport);
        const bool askKey = std::exchange(keyWanted, false);
        // What is queued at the end still goes out, within the destructor's close time-out.
        if (stopping && queue.Empty()) return true;
        if (!queue.Empty()) delayMs = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - queue.OldestQueuedAt()).count());
        const bool got = queue.Pop(item);
        lock.unlock();
        TellCongestion(false);
        if (askKey) AskForKeyPicture();
        if (got) {
          const bool first = !headerWritten;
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
            for (strevo::MediaItem& sound : earlySound) {
              if (!Write(sound)) return false;
            }
            earlySound.clear();
          }
        }
      }
      if (Clock::now() >= nextReport) {
        TellCongestion(true);
        const int64_t bytes = avio_tell(format->pb);
        const auto now = Clock::now();
        BoundQueue(bytes - bytesAtReport, now - lastReport);
        callback.OnRtmpStatusEvent(delayMs, static_cast<int>((bytes - bytesAtReport) * 8 / 1000));
        bytesAtReport = bytes;
        lastReport = now;
        nextReport = now + 1s;
      }
    }
  }

  void AskForKeyPicture() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (audioOnly) return;
      lastKeyAsk = Clock::now();
    }
    callback.OnRtmpKeyFrameWanted();
  }

  bool Stopping() {
    std::lock_guard<std::mutex> lock(mutex);
    return stopping;
  }

  bool NeedsVideo() {
    std::lock_guard<std::mutex> lock(mutex);
    return !audioOnly;
  }

  void ReportFirst(bool connected) {
    std::lock_guard<std::mutex> lock(mutex);
    if (firstOutcome < 0) {
      firstOutcome = connected ? 1 : 0;
      wake.notify_all();
    }
  }

  bool WaitRetry() {
    std::unique_lock<std::mutex> lock(mutex);
    return !wake.wait_for(lock, kRetryDelay, [&] { return stopping; });
  }

  void Run() {
    int attempt = 0;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) break;
      }
      if (attempt > 0) {
        Status(kStrevoReconnecting);
        Log(0, "reconnecting to " + masked + ", attempt " + std::to_string(attempt));
        callback.OnRtmpReconnecting(attempt);
      } else {
        Status(kStrevoConnecting);
        Log(0, "connecting to " + masked);
      }
      const bool opened = Open();
      if (!opened) {
        ReportFirst(false);
        if (attempt >= maxRetries) {
          Status(kStrevoFailed);
          Log(0, "giving up on " + masked);
          break;
        }
        ++attempt;
        if (!WaitRetry()) break;
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        queue.Clear();  // a new session starts at a key frame
        inSession = true;
        awaitingKey = true;
        keyWanted = false;
        ++session;
      }
      publishing = true;
      Status(kStrevoPublishing);
      Log(0, "publishing to " + masked);
      ExchangeFailing(url, false);  // a run of failures ends
      // Reported before StartPublish returns, so a caller's view of the connection is current.
      callback.OnRtmpConnected();
      ReportFirst(true);
      // The session's pictures are sent from a key picture on: one now, not at the encoder's
      // next scheduled one.
      AskForKeyPicture();
      const bool ended = Pump();
      {
        std::lock_guard<std::mutex> lock(mutex);
        inSession = false;
        queue.Clear();
      }
      publishing = false;
      Close();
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
    Close();
    ReportFirst(false);
  }
};

AnyRtmpPushAdapter::AnyRtmpPushAdapter(StreamRtmpPushCallback& callback, const std::string& url,
                                       int maxRetries)
    : impl_(std::make_shared<Impl>(callback, url, maxRetries)) {
  static std::once_flag catching;
  std::call_once(catching, [] { av_log_set_callback(&CatchServerErrors); });
}

AnyRtmpPushAdapter::~AnyRtmpPushAdapter() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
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
  std::unique_lock<std::mutex> lock(impl_->mutex);
  if (impl_->started) return impl_->publishing;
  if (impl_->url.rfind("rtmp://", 0) != 0) {
    Log(2, "not an rtmp:// URL: " + impl_->masked);
    return false;
  }
  impl_->started = true;
  Impl* impl = impl_.get();
  impl_->worker = std::thread([impl] { impl->Run(); });
  impl_->wake.wait_for(lock, kFirstAttemptWait, [&] { return impl_->firstOutcome >= 0; });
  return impl_->firstOutcome == 1;
}

std::string AnyRtmpPushAdapter::LastFailure() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->lastFailure;
}

void AnyRtmpPushAdapter::EnableOnlyAudioMode() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->audioOnly = true;
}

void AnyRtmpPushAdapter::SetAudioParameter(int, int sampleRate, int, int channels) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (sampleRate > 0) impl_->audioRate = sampleRate;
  if (channels > 0 && channels <= 8) impl_->audioChannels = channels;
}

void AnyRtmpPushAdapter::SetVideoParameter(int width, int height, int kbps, int fps) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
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
