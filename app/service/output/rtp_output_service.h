#pragma once
// Publishes the live broadcast over RTP while the configured stream type is 1. A server check
// makes, initialises and connects one publisher per server that answers and takes the RTP
// stream, and reports the stream's URLs; they stay until the next check that finds a server.
// Starting and stopping the live open and close the gate through which encoded units reach
// them. It follows their connection state (errors 19, 0 and 20) and ends the live itself 20 s
// after a loss without recovery. Checks run on a thread of their own; the other handlers on pool workers, the encode
// threads, the publishers' timer and sender threads and the framework's timer thread; none of
// them waits for a running check.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "bus/records.h"
#include "service/output/abstract_publisher.h"
#include "service/output/multi_publisher.h"
#include "service/output/rtp_server_entry.h"
#include "service/service_base.h"

class RtpPublisher;

class RtpOutputService : public std::enable_shared_from_this<RtpOutputService>,
                         public ServiceBase,
                         public AbstractPublishCallback {
 public:
  RtpOutputService();
  ~RtpOutputService() override;

  void Init() override;

  void OnConnected() override;
  void OnDisconnected() override;

  std::shared_ptr<RtpPublisher> CreatePublisher(const RtpServerEntry& entry);

  void HandleCheckStreamServer(const StreamStartParam& param, std::nullptr_t);
  void HandleStartPushStream(const std::shared_ptr<bool>& result, std::nullptr_t);
  // The result holder is absent when the stop comes from the reconnect deadline.
  void HandleStopPushStream(const std::shared_ptr<bool>& result, std::nullptr_t);
  void HandleEncodeAAC(const std::shared_ptr<AudioFrame>& frame, std::nullptr_t);
  void HandleEncodeH264(const std::shared_ptr<VideoFrame>& frame, std::nullptr_t);

 private:
  void OnReconnectDeadline();
  std::shared_ptr<MultiPublisher> Current();
  // One server of a check: its publisher, made, initialised and connected, or null.
  std::shared_ptr<RtpPublisher> CheckAndConnect(const RtpServerInfo& server);
  // Reports the URLs again after a publisher's SSRC changed.
  void PublishUrls();

  std::atomic<bool> disconnected{false};
  std::atomic<bool> reconnectPending{false};
  std::mutex lock;  // held for the length of a check
  // Guards only the two members below, never held during a check or a publisher's destruction.
  std::mutex publisherLock;
  std::shared_ptr<MultiPublisher> publisher;           // guarded by publisherLock
  std::vector<std::weak_ptr<RtpPublisher>> inUse;      // guarded by publisherLock
  std::atomic<bool> pushing{false};
  H264ParameterSetHolder heldH264;  // the video encode thread's only
};
