#pragma once
// The RTMP publishing library's entry points, over libavformat (the flv muxer on its rtmp
// protocol). One AnyRtmpPushAdapter publishes one stream to one URL from its own worker thread:
// while a session stands, the data calls copy the unit into a queue bounded in time (pictures
// that waited about a second are dropped up to the next key picture, never sound; between
// sessions units are dropped; the output goes on at the next key picture) and return at once; the worker connects, muxes and sends,
// retries on its own after a loss, and runs the callbacks (one may also run on a data call's
// thread, as it says). No callback runs after the destructor has returned.
// Stamps: each unit is sent with its own pts, in ms from one origin per URL that the process
// keeps (the first key picture ever sent to that URL), so the sessions of one stream, also those
// of later adapters, continue one timeline (one that begins weeks after the last, past what the
// stamps can carry, starts a timeline anew). Every unit sent moves the URL's timeline on, so
// sessions to one URL that overlap (a new adapter while an older one still sends) share it, and
// the next one goes on from the last unit any of them sent. Within a session nothing goes out before its first
// key picture, one handed over at least 200 ms after the publish was answered (what joins the
// stream at its start, such as a relay that the server starts at the publish, is there by then),
// and a unit stamped before that picture or behind its track's last one is dropped, never
// restamped.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#define STREVO_API __attribute__((visibility("default")))

// Values passed to OnRtmpStatus.
enum StrevoRtmpStatus : int {
  kStrevoIdle = 0,
  kStrevoConnecting = 1,
  kStrevoPublishing = 2,
  kStrevoReconnecting = 3,
  kStrevoDisconnected = 4,
  kStrevoFailed = 5,  // the retries are used up; the adapter sends nothing more
};

// Implemented by the user; every operation runs on the adapter's worker thread unless it says.
class STREVO_API StreamRtmpPushCallback {
 public:
  virtual ~StreamRtmpPushCallback();
  virtual void OnRtmpStatus(int status);
  // The server accepted the publication: units are sent from a key frame handed over 200 ms
  // later or after.
  virtual void OnRtmpConnected() = 0;
  // A new connection attempt after a failure or a loss; retries counts from 1.
  virtual void OnRtmpReconnecting(int retries) = 0;
  // A connection that stood is lost (not reported when the adapter itself ends it).
  virtual void OnRtmpDisconnect() = 0;
  // About once a second while publishing: how long the oldest queued unit has waited, and the
  // rate sent during the last second in kbit/s.
  virtual void OnRtmpStatusEvent(int delayMs, int netBand) = 0;
  // A session cannot start without a key picture: the user should have its encoder make one
  // next. Asked 200 ms after a session begins and again each second while it still waits. Across
  // the process's adapters (which feed one encoder as a rule) asks spend from one budget, two at
  // once and one more each second, so servers that drop together each get theirs at once while
  // one server that keeps dropping the connection costs the others one key picture a second at
  // most; an ask within 200 ms of the last one is not made, that one's key picture serving both.
  // Pictures dropped to a slow server ask nothing: that output waits for the encoder's next key
  // picture, and the others keep their picture quality. Runs on the worker. Does nothing by
  // default.
  virtual void OnRtmpKeyFrameWanted();
  // The server takes the stream slower than it comes: queued pictures waited longer than the
  // queue's time bound, and pictures are dropped up to the next key picture (sound never is).
  // Once per episode, when it begins; `queuedMs` is how long the oldest unit had waited. The
  // episode ends after a few seconds without a drop. Does nothing by default.
  virtual void OnRtmpCongestion(int queuedMs);
  // About once a second while pictures are dropped to a slow server: how many since the last
  // call. Does nothing by default.
  virtual void OnRtmpPicturesDropped(int count);
  virtual void OnRtmpReserved1(int, int);
  virtual void OnRtmpReserved2(int, int);
};

// Process-wide: the library's log texts go to `leveled` (text, level 0 information, 1 warning,
// 2 error) when it is set, else to `text`. Either may be empty. URLs in texts carry no stream key.
// A run of failed attempts or lost connections to one URL is one warning, naming the server and
// the reason (handshake failed, refused, reset, timed out, closed by the server, or the server's
// answer to the publish: stream name in use, publish refused); each attempt is information.
STREVO_API void SetStrevoLogCallback(std::function<void(const std::string&)> text,
                                     std::function<void(const std::string&, int)> leveled);

class STREVO_API AnyRtmpPushAdapter {
 public:
  // Nothing is sent before StartPublish. `maxRetries` bounds the attempts after a failure or a
  // loss (0: none); after the last one the adapter stays idle. The callback must outlive it.
  AnyRtmpPushAdapter(StreamRtmpPushCallback& callback, const std::string& url, int maxRetries);
  // Ends the connection and joins the worker; no callback runs after it returns.
  ~AnyRtmpPushAdapter();
  AnyRtmpPushAdapter(const AnyRtmpPushAdapter&) = delete;
  AnyRtmpPushAdapter& operator=(const AnyRtmpPushAdapter&) = delete;

  // Starts the worker and waits (at most a few seconds) for the first connection attempt: true
  // when the server accepted the publication. On false the worker goes on with its retries. A
  // second call changes nothing and tells whether a connection stands.
  bool StartPublish();
  // Why the last attempt or connection failed, in the warning's words ("refused", "reset",
  // "timed out", "closed by the server", "handshake failed", or the server's own refusal:
  // "stream name in use", "publish refused"); empty before any failure.
  std::string LastFailure() const;
  // Publishes sound only; video units are dropped. Call before StartPublish.
  void EnableOnlyAudioMode();
  // Samples per frame over all channels (2048), rate (44100), bits per sample (16), channels (2).
  // Call before StartPublish; the sequence header is derived from rate and channels (AAC LC).
  void SetAudioParameter(int samplesPerFrame, int sampleRate, int bitsPerSample, int channels);
  // Described in the stream's metadata; may change while publishing.
  void SetVideoParameter(int width, int height, int kbps, int fps);
  // Annex B H.264: one or more NAL units with start codes; units of one picture share the pts
  // (milliseconds) and are joined into one message. Parameter sets go into the sequence header,
  // which is sent again when they change. Copied before the call returns. With pictureEnd the
  // units complete their picture, which is sent at once; without it a picture is complete when
  // the next one begins (another pts, or a slice that starts a picture).
  void SetH264Data(uint8_t* data, int size, unsigned int pts, bool pictureEnd);
  void SetH264Data(uint8_t* data, int size, unsigned int pts);
  // One raw AAC frame (no ADTS header) and its pts in milliseconds. Copied before return.
  void SetAacData(uint8_t* data, int size, unsigned int pts);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};
