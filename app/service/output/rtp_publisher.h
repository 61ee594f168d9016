#pragma once
// Publishes the live broadcast to one RTP server through the RTP library. Data calls only queue
// the unit (at most 32 per medium); two sender threads of its own, one per medium, send them and
// reconnect after a failed send, with a growing pause between attempts. A periodic liveness
// check on its own timer thread decides only what the owner is told. Every library call after
// the first Connect runs on a sender thread under sendLock; the first Connect runs on the
// owner's thread before any unit is queued.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/thread/relative_timer.h"
#include "foundation/thread/thread_annotations.h"
#include "service/output/abstract_publisher.h"
#include "service/output/rtp_server_entry.h"

namespace voxa {
namespace jx_rtp {
class RtpPush;
}
}  // namespace voxa

class RtpPublisher : public std::enable_shared_from_this<RtpPublisher>, public AbstractPublisher {
 public:
  static constexpr size_t kMaxQueued = 32;

  explicit RtpPublisher(const RtpServerEntry& entry);
  // Ends both sender threads (queued units are dropped), the checks (also when run on their own
  // timer thread), then the stream and its connection.
  ~RtpPublisher() override;

  // Makes the library object, schedules the liveness check and starts the sender threads.
  void Init() override;
  // Sending needs no start: always false.
  bool Start() override;
  // Nothing to end: the gate of the output service decides what is sent.
  void Stop() override;
  void EnableOnlyAudioMode() override;
  void SetAudioParameter(int a, int b, int c, int d) override;
  void SetVideoParameter(int width, int height, int bitrate, int fps) override;
  void SetH264Data(std::shared_ptr<StreamData> unit) override;
  void SetAacData(std::shared_ptr<StreamData> unit) override;
  bool IsServerOnline() override;
  void AppendStates(std::vector<ServerState>& states) override;

  // Opens the stream (right after Init); true when it is up. A publisher whose stream is up has
  // seen its server, so it counts as online from then on, until a check misses the server.
  virtual bool Connect();
  // "rtp://" + ip + ":" + rtpPort + "/" + the stream's SSRC.
  virtual std::string BuildUrl() const;
  const RtpServerEntry& Entry() const { return entry; }
  // Runs on a sender thread when a reconnection changed the SSRC, so BuildUrl changed. Set
  // before Init.
  void SetUrlChangedHandler(std::function<void()> handler) { urlChanged = std::move(handler); }

 private:
  struct Queue {
    Vorlan::Mutex mutex;
    std::condition_variable_any wake;
    std::deque<std::shared_ptr<StreamData>> units GUARDED_BY(mutex);
  };

  void SendH264Thread();
  void SendAacThread();
  void ReconnectRtp() EXCLUDES(sendLock);
  // True when the stream is back; `changed` when it came back under another SSRC.
  bool ReconnectLocked(bool& changed) REQUIRES(sendLock);
  // After a send went through.
  void StoodSend() REQUIRES(sendLock);
  void CheckRtpServer();

  const RtpServerEntry entry;
  std::unique_ptr<voxa::jx_rtp::RtpPush> rtpPush GUARDED_BY(sendLock);
  Vorlan::Mutex sendLock;
  std::atomic<bool> connected{false};
  std::atomic<uint64_t> connections{0};  // successful reconnections so far
  std::atomic<uint32_t> ssrc{0};
  std::unique_ptr<Vorlan::RelativeTimer> timer;
  std::atomic<bool> online{false};
  std::atomic<bool> stopping{true};
  Queue aacQueue, h264Queue;
  // After the H.264 queue was cleared, units wait for the next key frame, which the pictures
  // after it depend on.
  bool h264WaitsForKey GUARDED_BY(h264Queue.mutex) = false;
  std::thread aacThread, h264Thread;
  std::chrono::steady_clock::time_point nextReconnect GUARDED_BY(sendLock);
  std::chrono::steady_clock::time_point reconnectedAt GUARDED_BY(sendLock);
  // Back to 0 once a reconnected stream has stood.
  std::chrono::milliseconds reconnectPause GUARDED_BY(sendLock){0};
  std::function<void()> urlChanged;
  std::atomic<bool> carrying{false};      // what AppendStates last told
  std::atomic<int64_t> carryingSince{0};  // ms since 1970, when `carrying` last changed
  std::atomic<uint64_t> sentBytes{0};     // bytes the library took since Init
};
