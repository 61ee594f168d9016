#pragma once
// Publishes the live broadcast to one RTMP server through the RTMP library. Media passes a gate:
// only while the library reports a connection and the publisher's own periodic liveness check
// finds the server. Towards the owner the server is online while its page answers and, once a
// publication is started, while the library holds its connection: a lost connection is reported
// like a missed page, and its return like the page's. When the server answers but the library is
// not connected, a publication that was started (and not stopped) is made again with a new
// library object, soon after the library gives up its own retries. Nothing is published outside
// Start and Stop. Reports to the owner run on the publisher's timer thread.
// The checks run on the publisher's own timer thread; data calls come from the encode threads;
// the library's callbacks from its worker. Every use of the library object is serialised with its
// replacement, so no unit reaches an object that is being destroyed; the waits on the network
// (connecting, closing) hold no lock that a data or parameter call takes.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/thread/relative_timer.h"
#include "foundation/thread/thread_annotations.h"
#include "service/output/abstract_publisher.h"
#include "service/output/rtmp_server_entry.h"
#include "strevo/rtmp_push_adapter.h"

// What the publisher calls of one library object (AnyRtmpPushAdapter). The destructor ends the
// connection and the library's retries; no callback runs after it returns.
class RtmpAdapter {
 public:
  virtual ~RtmpAdapter() = default;
  virtual bool StartPublish() = 0;
  virtual void EnableOnlyAudioMode() = 0;
  virtual void SetAudioParameter(int a, int b, int c, int d) = 0;
  virtual void SetVideoParameter(int width, int height, int bitrate, int fps) = 0;
  virtual void SetH264Data(uint8_t* data, int size, unsigned int pts, bool pictureEnd) = 0;
  virtual void SetAacData(uint8_t* data, int size, unsigned int pts) = 0;
  // Why the last attempt failed, in the library's words; empty before any failure.
  virtual std::string LastFailure() { return {}; }
};

// What a publisher reaches outside itself: the library and the liveness check. Empty members
// take the library's AnyRtmpPushAdapter and ServerCheckHelper::CheckServer.
struct RtmpPublisherLinks {
  std::function<std::unique_ptr<RtmpAdapter>(StreamRtmpPushCallback& callback, const std::string& url,
                                              int retries)>
      makeAdapter;
  std::function<bool(const std::string& ip, unsigned short httpPort)> checkServer;
};

class RtmpPublisher : public std::enable_shared_from_this<RtmpPublisher>,
                      public AbstractPublisher,
                      private StreamRtmpPushCallback {
 public:
  explicit RtmpPublisher(const RtmpServerEntry& entry, RtmpPublisherLinks links = {});
  // Ends the checks (also when run on their own timer thread), then the library object.
  ~RtmpPublisher() override;

  // Makes the library object, checks the server once at once, and schedules the periodic check.
  void Init() override;
  // The library's answer: true when the server accepted the publication. Waits for the server
  // (seconds at most) without blocking the data and parameter calls. After a Stop it makes a new
  // library object with the stored parameters.
  bool Start() override;
  // Closes the library object, which ends its connection and its own retries; the checks go on
  // and report, but reconnect only a started publication.
  void Stop() override;
  void EnableOnlyAudioMode() override;
  void SetAudioParameter(int a, int b, int c, int d) override;
  void SetVideoParameter(int width, int height, int bitrate, int fps) override;
  void SetH264Data(std::shared_ptr<StreamData> unit) override;
  void SetAacData(std::shared_ptr<StreamData> unit) override;
  // The page answers and, while started, the connection stands (or the start still waits for it).
  bool IsServerOnline() override;
  void AppendStates(std::vector<ServerState>& states) override;
  // The server's reason for refusing the last Start that it did not take; empty when it gave
  // none or took it.
  std::string RefusalReason() override EXCLUDES(refusalMutex);

  // The periodic check ("checkServer"), run by the publisher's timer.
  void CheckRTMPServer();

 private:
  void OnRtmpStatus(int status) override;
  void OnRtmpConnected() override;
  void OnRtmpReconnecting(int retries) override;
  void OnRtmpDisconnect() override;
  void OnRtmpStatusEvent(int delayMs, int netBand) override;
  void OnRtmpKeyFrameWanted() override;
  void OnRtmpCongestion(int queuedMs) override;
  void OnRtmpPicturesDropped(int count) override;

  void ReconnectRTMP();
  // The library's word on the connection, passed on to the owner from the timer thread.
  void TellUp();
  void TellDown();
  // Runs `task` once on the timer thread after `delay`, unless the publisher is ending.
  void Soon(const char* name, std::chrono::milliseconds delay, void (RtmpPublisher::*task)())
      EXCLUDES(timerMutex);
  // Notes when what IsServerOnline says changed.
  void Mark();
  std::unique_ptr<RtmpAdapter> MakeAdapter();
  // A new library object with the stored parameters, started and put in place; the result of its
  // StartPublish.
  bool PublishAnew() REQUIRES(connectLock);
  // Notes the outcome of a start on `adapter`.
  void NoteRefusal(bool taken, RtmpAdapter& used) EXCLUDES(refusalMutex);

  const RtmpServerEntry entry;
  const std::string url;
  const std::string maskedUrl;
  RtmpPublisherLinks links;
  // Held while the library object is made, started or replaced: one connection attempt at a
  // time, and the object stays while a start waits on it. Taken before adapterLock.
  Vorlan::Mutex connectLock ACQUIRED_BEFORE(adapterLock);
  // Replaced under connectLock too.
  std::unique_ptr<RtmpAdapter> adapter GUARDED_BY(adapterLock);
  Vorlan::Mutex adapterLock;
  Vorlan::Mutex refusalMutex;
  std::string refusal GUARDED_BY(refusalMutex);
  std::atomic<int> status{0};
  std::atomic<bool> connected{false};
  std::atomic<bool> started{false};  // between Start and Stop; changed under connectLock
  bool adapterStarted GUARDED_BY(connectLock) = false;  // `adapter` was started
  std::atomic<bool> connecting{false};  // a Start waits for the server's answer
  // Destroyed by the destructor after `ending` is set; the library's callbacks schedule on it.
  std::unique_ptr<Vorlan::RelativeTimer> timer;
  Vorlan::Mutex timerMutex;
  bool ending GUARDED_BY(timerMutex) = false;
  std::atomic<bool> online{false};
  std::atomic<bool> carrying{false};       // what IsServerOnline said when last marked
  std::atomic<int64_t> carryingSince{0};   // ms since 1970, when `carrying` last changed
  std::atomic<uint64_t> sentBytes{0};      // bytes handed to the library since Init
  int audioParams[4] GUARDED_BY(adapterLock) = {0, 0, 0, 0};
  int videoParams[4] GUARDED_BY(adapterLock) = {0, 0, 0, 0};
  uint64_t videoParamsSet GUARDED_BY(adapterLock) = 0;  // counts SetVideoParameter calls
  bool onlyAudio GUARDED_BY(adapterLock) = false;       // repeated on every new object
};
