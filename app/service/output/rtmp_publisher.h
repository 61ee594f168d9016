#pragma once
// Publishes the live broadcast to one RTMP server through the RTMP library. Media passes a gate:
// only while the library reports a connection and the publisher's own periodic liveness check
// finds the server. Connection reports to the owner follow the liveness check; when the server
// answers but the library is not connected, a publication that was started (and not stopped) is
// made again with a new library object. Nothing is published outside Start and Stop.
// The checks run on the publisher's own timer thread; data calls come from the encode threads;
// the library's callbacks from its worker. Every use of the library object is serialised with its
// replacement, so no unit reaches an object that is being destroyed; the waits on the network
// (connecting, closing) hold no lock that a data or parameter call takes.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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
  bool IsServerOnline() override;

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
  std::unique_ptr<RtmpAdapter> MakeAdapter();
  // A new library object with the stored parameters, started and put in place; the result of its
  // StartPublish.
  bool PublishAnew() REQUIRES(connectLock);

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
  std::atomic<int> status{0};
  std::atomic<bool> connected{false};
  std::atomic<bool> started{false};  // between Start and Stop; changed under connectLock
  bool adapterStarted GUARDED_BY(connectLock) = false;  // `adapter` was started
  std::unique_ptr<Vorlan::RelativeTimer> timer;
  std::atomic<bool> online{false};
  int audioParams[4] GUARDED_BY(adapterLock) = {0, 0, 0, 0};
  int videoParams[4] GUARDED_BY(adapterLock) = {0, 0, 0, 0};
  uint64_t videoParamsSet GUARDED_BY(adapterLock) = 0;  // counts SetVideoParameter calls
  bool onlyAudio GUARDED_BY(adapterLock) = false;       // repeated on every new object
};
