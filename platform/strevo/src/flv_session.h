#pragma once
// One RTMP session of an adapter: the connection (libavformat's rtmp protocol) and the flv muxer
// that packs the units into it, with a time-out on every blocking call. The header goes out with
// the session's first unit, so that both sequence headers precede every frame; new parameter
// sets and picture sizes go out as they come. Owned by the adapter and used only on its worker
// thread; `aborting` (set by another thread) ends a blocking call at once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "media_queue.h"

struct AVFormatContext;
struct AVStream;
struct AVCodecParserContext;

namespace strevo {

class FlvSession {
 public:
  // What the stream's header says.
  struct Params {
    bool audioOnly = false;
    int audioRate = 44100, audioChannels = 2;
    int width = 0, height = 0, kbps = 0, fps = 0;
  };

  FlvSession(const std::string& url, const std::string& masked, const std::atomic<bool>& aborting);
  ~FlvSession();
  FlvSession(const FlvSession&) = delete;
  FlvSession& operator=(const FlvSession&) = delete;

  // Connects and publishes, with a socket send buffer of `sendBuffer` bytes; a failure is
  // logged. Ends a session that stands first.
  bool Open(int sendBuffer);
  // Ends the session (the trailer and the close within their time-outs); nothing when none stands.
  void Close();
  bool HeaderWritten() const { return headerWritten_; }
  // Writes the header for the session's first unit (a key picture, or sound without video).
  bool WriteHeader(const MediaItem& first, Params params);
  // Whether the stream has the unit's track (no video track in audio-only mode).
  bool Carries(const MediaItem& item) const;
  // Writes the unit stamped `ms`; false (logged) when the connection is lost.
  bool Write(const MediaItem& item, int64_t ms);
  // The video's rate and frame rate in the metadata sent next.
  void UpdateVideoMetadata(int kbps, int fps);
  // Bytes written to the connection so far.
  int64_t BytesSent() const;
  // Why the last attempt or connection failed, in the words of its log line; empty before any.
  const std::string& LastFailure() const { return lastFailure_; }

 private:
  static int Interrupt(void* opaque);
  void Arm(std::chrono::steady_clock::duration d);
  void Failed(const std::string& what, int code, bool opening);
  // The coded size that the parameter sets of a key picture give, or false when unreadable.
  bool PictureSize(const MediaItem& item, int& w, int& h);

  const std::string url_;
  const std::string masked_;
  const std::atomic<bool>& aborting_;
  std::atomic<int64_t> deadlineNs_{0};
  AVFormatContext* format_ = nullptr;
  AVStream* videoStream_ = nullptr;
  AVStream* audioStream_ = nullptr;
  bool headerWritten_ = false;
  std::vector<uint8_t> sentParamSets_;
  AVCodecParserContext* parser_ = nullptr;  // reads the picture size from new parameter sets
  std::string lastFailure_;
};

}  // namespace strevo
