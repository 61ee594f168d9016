/*
 * Carries one publishing session on libavformat: opening the connection, writing the FLV header
 * from the first unit, writing stamped units and closing. Calls go in that order, since the header
 * creates the tracks that later writes look up. Each blocking step first sets a deadline, which
 * libavformat polls through the interrupt callback along with the abort flag. A failed step is
 * turned into a short reason, helped during an open by the server's error text caught from the log
 * on the same thread.
 */
#include "flv_session.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <mutex>

#include "library_log.h"
#include "stream_records.h"

namespace strevo {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kOpenTimeout = 5s;   // TCP, handshake and the publish answer
constexpr auto kWriteTimeout = 5s;  // one message into a server that stopped reading
constexpr auto kCloseTimeout = 2s;

std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// The status a server answered the last publish of this thread with, as libavformat logs it
// ("Server error: Already publishing"); it returns only a code. Errors it passes over (answers
// to releaseStream or FCPublish that servers without those calls give) come as warnings.
thread_local std::string t_serverError;

// Runs in place of libavformat's log callback, on the thread that logs, so the thread-local text
// belongs to that thread's own publish. Lower levels are more severe, hence the `<=`. The
// arguments are copied because formatting consumes them and the default callback still needs the
// originals.
void CatchServerErrors(void* avcl, int level, const char* fmt, va_list args) {
  if (level <= AV_LOG_ERROR && fmt && std::strncmp(fmt, "Server error: ", 14) == 0) {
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
  // The server's answer outranks the code, but only while opening: the text is cleared at the next
  // open, so a later loss could otherwise be blamed on it.
  if (opening && !t_serverError.empty()) {
    const bool inUse = t_serverError.find("Already publishing") != std::string::npos ||
                       t_serverError.find("BadName") != std::string::npos;
    return inUse ? "stream name in use" : "publish refused";
  }
  if (code == AVERROR(ECONNREFUSED)) return "refused";
  if (code == AVERROR(ECONNRESET)) return "reset";
  // AVERROR_EXIT is what an interrupted call returns. An abort never gets this far, because Failed
  // returns first, so here it means that the deadline passed.
  if (code == AVERROR_EXIT || code == AVERROR(ETIMEDOUT)) return "timed out";
  if (code == AVERROR_EOF || code == AVERROR(EPIPE)) return "closed by the server";
  if (code == AVERROR(EHOSTUNREACH) || code == AVERROR(ENETUNREACH)) return "unreachable";
  return opening ? "handshake failed" : "failed";
}

// The position in the table is the frequency index of the AAC configuration: 48000 gives 3, 44100
// gives 4. An unlisted rate is described as 44100.
int SampleRateIndex(int rate) {
  static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                               22050, 16000, 12000, 11025, 8000,  7350};
  for (int i = 0; i < 13; ++i) {
    if (kRates[i] == rate) return i;
  }
  return 4;
}

// The buffer must come from libavutil's allocator, since the codec parameters free it with the
// stream. The zeroed padding lets readers run past the end, and it is not counted in the size. The
// size is reset first, so a failed allocation leaves no length without data.
bool SetExtradata(AVCodecParameters* par, const std::vector<uint8_t>& bytes) {
  av_freep(&par->extradata);
  par->extradata_size = 0;
  par->extradata = static_cast<uint8_t*>(av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!par->extradata) return false;
  std::memcpy(par->extradata, bytes.data(), bytes.size());
  par->extradata_size = static_cast<int>(bytes.size());
  return true;
}

}  // namespace

FlvSession::FlvSession(const std::string& url, const std::string& masked, const std::atomic<bool>& aborting)
    : url_(url), masked_(masked), aborting_(aborting) {
  // The log callback is process-wide, so only the first session installs it.
  static std::once_flag catching;
  std::call_once(catching, [] { av_log_set_callback(&CatchServerErrors); });
}

FlvSession::~FlvSession() {
  Close();
  if (parser_) av_parser_close(parser_);
}

// Polled by libavformat inside blocking calls; returning 1 ends the call. A step that forgets to
// set its deadline runs on what is left of the previous one.
int FlvSession::Interrupt(void* opaque) {
  auto* self = static_cast<FlvSession*>(opaque);
  if (self->aborting_) return 1;
  return Clock::now().time_since_epoch().count() > self->deadlineNs_ ? 1 : 0;
}

void FlvSession::Arm(Clock::duration d) { deadlineNs_ = (Clock::now() + d).time_since_epoch().count(); }

// The first failure of a run is a warning naming the server and the reason; the run's further
// attempts are information.
void FlvSession::Failed(const std::string& what, int code, bool opening) {
  if (aborting_) return;  // cut off by the adapter's destructor
  lastFailure_ = FailureWord(code, opening);
  const std::string line = what + masked_ + ": " + lastFailure_ + " (" + AvError(code) + ")";
  // Marks the URL as failing; when the exchange returns true, the line drops from warning to
  // information.
  Log(StreamRecords::Process().ExchangeFailing(url_, true) ? kLogInfo : kLogWarning, line);
}

bool FlvSession::Open(int sendBuffer) {
  Close();
  AVFormatContext* ctx = nullptr;
  int rc = avformat_alloc_output_context2(&ctx, nullptr, "flv", url_.c_str());
  if (rc < 0 || !ctx) {
    Log(kLogError, "cannot make the flv muxer: " + AvError(rc));
    return false;
  }
  format_ = ctx;
  format_->interrupt_callback = {&FlvSession::Interrupt, this};
  Arm(kOpenTimeout);
  // Messages go out as they are written, not held back by Nagle's algorithm for an
  // acknowledgement: the stream is paced by its sources.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "tcp_nodelay", "1", 0);
  av_dict_set_int(&options, "send_buffer_size", sendBuffer, 0);
  // Must come before the connection attempt, or an earlier refusal would be given as the reason
  // for this one.
  t_serverError.clear();
  rc = avio_open2(&format_->pb, url_.c_str(), AVIO_FLAG_WRITE, &format_->interrupt_callback, &options);
  av_dict_free(&options);
  if (rc < 0) {
    Failed("cannot publish to ", rc, true);
    Close();
    return false;
  }
  headerWritten_ = false;
  sentParamSets_.clear();
  return true;
}

// Also serves a session that failed halfway: the trailer is written only after a header, and the
// connection is closed only if it was opened. Freeing the context frees its streams, so both track
// pointers are cleared with it.
void FlvSession::Close() {
  if (!format_) return;
  if (format_->pb) {
    if (headerWritten_ && !aborting_) {
      Arm(kCloseTimeout);
      av_write_trailer(format_);
    }
    // The close gets an allowance of its own, whatever the trailer used up. On an abort the
    // deadline is already due, so the close does not wait for the server.
    Arm(aborting_ ? 0s : kCloseTimeout);
    avio_closep(&format_->pb);
  }
  avformat_free_context(format_);
  format_ = nullptr;
  videoStream_ = audioStream_ = nullptr;
  headerWritten_ = false;
}

bool FlvSession::PictureSize(const MediaItem& item, int& w, int& h) {
  if (!parser_) parser_ = av_parser_init(AV_CODEC_ID_H264);
  AVCodecContext* context = avcodec_alloc_context3(nullptr);
  if (!parser_ || !context) {
    avcodec_free_context(&context);
    return false;
  }
  // The buffer holds one whole picture, so the parser need not wait for the start of the next one.
  // The parameter sets go in front because the size is read from them.
  parser_->flags |= PARSER_FLAG_COMPLETE_FRAMES;
  std::vector<uint8_t> unit(item.paramSets);
  unit.insert(unit.end(), item.data.begin(), item.data.end());
  unit.resize(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  uint8_t* out = nullptr;
  int outSize = 0;
  av_parser_parse2(parser_, context, &out, &outSize, unit.data(),
                   static_cast<int>(unit.size() - AV_INPUT_BUFFER_PADDING_SIZE), AV_NOPTS_VALUE,
                   AV_NOPTS_VALUE, 0);
  avcodec_free_context(&context);
  if (parser_->width <= 0 || parser_->height <= 0) return false;
  w = parser_->width;
  h = parser_->height;
  return true;
}

bool FlvSession::WriteHeader(const MediaItem& first, Params params) {
  if (!params.audioOnly) {
    videoStream_ = avformat_new_stream(format_, nullptr);
    if (!videoStream_) return false;
    AVCodecParameters* par = videoStream_->codecpar;
    // The result may be ignored: when the size cannot be read, the caller's width and height stay
    // as they were.
    PictureSize(first, params.width, params.height);
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_H264;
    par->width = params.width;
    par->height = params.height;
    par->bit_rate = static_cast<int64_t>(params.kbps) * 1000;
    if (params.fps > 0) videoStream_->avg_frame_rate = AVRational{params.fps, 1};
    videoStream_->time_base = AVRational{1, 1000};
    if (!SetExtradata(par, first.paramSets)) return false;
    sentParamSets_ = first.paramSets;
  }
  audioStream_ = avformat_new_stream(format_, nullptr);
  if (!audioStream_) return false;
  AVCodecParameters* par = audioStream_->codecpar;
  par->codec_type = AVMEDIA_TYPE_AUDIO;
  par->codec_id = AV_CODEC_ID_AAC;
  par->profile = FF_PROFILE_AAC_LOW;
  par->sample_rate = params.audioRate;
  av_channel_layout_default(&par->ch_layout, params.audioChannels);
  par->frame_size = 1024;
  audioStream_->time_base = AVRational{1, 1000};
  // Two bytes of AAC configuration: object type 2 (LC) in the top five bits, then four bits of
  // rate index and four of channel count. For 44100 Hz stereo that is 0x1000 | 0x200 | 0x10 =
  // 0x1210, stored as 0x12, 0x10.
  const int config =
      (2 << 11) | (SampleRateIndex(params.audioRate) << 7) | ((params.audioChannels & 0xf) << 3);
  if (!SetExtradata(par, {static_cast<uint8_t>(config >> 8), static_cast<uint8_t>(config)}))
    return false;

  AVDictionary* options = nullptr;
  // A live connection cannot be rewound to fill in duration and file size at the end, so the muxer
  // is told to leave them out.
  av_dict_set(&options, "flvflags", "no_duration_filesize", 0);
  Arm(kWriteTimeout);
  const int rc = avformat_write_header(format_, &options);
  av_dict_free(&options);
  if (rc < 0) {
    Failed("cannot start the stream to ", rc, false);
    return false;
  }
  headerWritten_ = true;
  return true;
}

bool FlvSession::Carries(const MediaItem& item) const {
  return (item.video ? videoStream_ : audioStream_) != nullptr;
}

// A unit without a track counts as written, so sound-only sessions do not end on a picture. False
// ends in a logged failure only when the muxer reports an error; a failed allocation returns it
// silently.
bool FlvSession::Write(const MediaItem& item, int64_t ms) {
  AVStream* stream = item.video ? videoStream_ : audioStream_;
  if (!stream) return true;
  AVPacket* packet = av_packet_alloc();
  if (!packet) return false;
  if (av_new_packet(packet, static_cast<int>(item.data.size())) < 0) {
    av_packet_free(&packet);
    return false;
  }
  std::memcpy(packet->data, item.data.data(), item.data.size());
  packet->stream_index = stream->index;
  // Decoding and presentation times are equal, so pictures are expected in display order. The
  // rescale follows the stream's time base, which the muxer may change when the header is written.
  packet->pts = packet->dts = av_rescale_q(ms, AVRational{1, 1000}, stream->time_base);
  if (item.key) packet->flags |= AV_PKT_FLAG_KEY;
  if (item.video && item.key && item.paramSets != sentParamSets_) {
    // New SPS/PPS: the muxer sends a new AVC sequence header before this picture.
    uint8_t* side = av_packet_new_side_data(packet, AV_PKT_DATA_NEW_EXTRADATA, item.paramSets.size());
    // Remembered only once attached: if the allocation fails, the next key picture still differs
    // and tries again.
    if (side) {
      std::memcpy(side, item.paramSets.data(), item.paramSets.size());
      sentParamSets_ = item.paramSets;
    }
    int w = 0, h = 0;
    // A changed size also flags the metadata as updated, so that it is sent again; new parameter
    // sets with the same size do not.
    if (PictureSize(item, w, h) && (w != stream->codecpar->width || h != stream->codecpar->height)) {
      stream->codecpar->width = w;
      stream->codecpar->height = h;
      format_->event_flags |= AVFMT_EVENT_FLAG_METADATA_UPDATED;
    }
  }
  Arm(kWriteTimeout);
  // Writes directly without interleaving, so units go out in the order of the calls. The packet
  // stays ours and is freed on both outcomes.
  const int rc = av_write_frame(format_, packet);
  av_packet_free(&packet);
  if (rc < 0) {
    Failed("lost the stream to ", rc, false);
    return false;
  }
  return true;
}

// Does nothing before the header has created the video track or in a sound-only session. A frame
// rate of zero or less keeps the previous one.
void FlvSession::UpdateVideoMetadata(int kbps, int fps) {
  if (!videoStream_) return;
  videoStream_->codecpar->bit_rate = static_cast<int64_t>(kbps) * 1000;
  if (fps > 0) videoStream_->avg_frame_rate = AVRational{fps, 1};
  format_->event_flags |= AVFMT_EVENT_FLAG_METADATA_UPDATED;
}

// Counts from the start of the present connection, so it falls back to 0 after a close.
int64_t FlvSession::BytesSent() const { return format_ && format_->pb ? avio_tell(format_->pb) : 0; }

}  // namespace strevo
