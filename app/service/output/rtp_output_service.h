#pragma once
// Publishes the live broadcast over RTP while the configured stream type is 1. A server check
// makes, initialises and connects one publisher per server that answers and takes the RTP
// stream, and reports the stream's URLs; they stay until the next check that finds a server.
// Starting and stopping the live open and close the gate through which encoded units reach
// them. It follows their connection state (errors 19, 0 and 20) and ends the live itself 20 s
// after a loss without recovery; its live state is the LiveSession's. Checks run on a thread of
// their own; the other handlers on pool workers, the encode threads, the publishers' timer and
// sender threads and the framework's timer thread; none of them waits for a running check.
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "bus/records.h"
#include "foundation/thread/thread_annotations.h"
#include "service/output/abstract_publisher.h"
#include "service/output/live_session.h"
#include "service/output/multi_publisher.h"
#include "service/output/rtp_server_entry.h"
#include "service/output/server_check_helper.h"
#include "service/output/server_list_queue.h"
#include "service/service_base.h"

class RtpPublisher;

class RtpOutputService : public std::enable_shared_from_this<RtpOutputService>,
                         public ServiceBase,
                         public AbstractPublishCallback {
 public:
  using PublisherFactory = std::function<std::shared_ptr<RtpPublisher>(const RtpServerEntry&)>;

  RtpOutputService();
  ~RtpOutputService() override;

  // What the service works with, set before Init: an RtpPublisher per server, the liveness
  // check of ServerCheckHelper, the framework's timer and the bus by default.
  void SetPublisherFactory(PublisherFactory factory) { makePublisher = std::move(factory); }
  void SetServerCheck(AnyServerCheck check) { checkAnyServer = std::move(check); }
  void SetTimer(Vorlan::Component::Timer* timer) { session.SetTimer(timer); }
  void SetNotices(std::shared_ptr<LiveNotices> notices) { session.SetNotices(std::move(notices)); }
  LiveState State() const { return session.State(); }

  void Init() override;

  void OnConnected() override;
  void OnDisconnected() override;
  // The reconnect deadline of one loss, on the timer's thread.
  void OnReconnectDeadline(uint64_t loss);

  std::shared_ptr<RtpPublisher> CreatePublisher(const RtpServerEntry& entry);

  void HandleCheckStreamServer(const StreamStartParam& param, std::nullptr_t);
  void HandleStartPushStream(const std::shared_ptr<bool>& result, std::nullptr_t);
  // The result holder is absent when the stop comes from the reconnect deadline.
  void HandleStopPushStream(const std::shared_ptr<bool>& result, std::nullptr_t);
  void HandleEncodeAAC(const std::shared_ptr<AudioFrame>& frame, std::nullptr_t);
  void HandleEncodeH264(const std::shared_ptr<VideoFrame>& frame, std::nullptr_t);
  // Queues a list for its check on the checks' thread, as CMD_STREAM_SERVERS_INFO does.
  void Submit(const StreamStartParam& request);
  // What the front end is shown of the current live's servers.
  std::vector<ServerState> ServerStates() EXCLUDES(publisherLock);

 private:
  void RunChecksOnTheirThread();
  void RunChecks();
  // A start that waited for the checks, on the checks' thread.
  void StartAfterChecks() EXCLUDES(liveLock);
  bool StartLive(bool promised) REQUIRES(liveLock);
  std::shared_ptr<MultiPublisher> Current() EXCLUDES(publisherLock);
  // One server of a check: its publisher, made, initialised and connected, or null.
  std::shared_ptr<RtpPublisher> CheckAndConnect(const RtpServerInfo& server);
  // Reports the URLs again after a publisher's SSRC changed.
  void PublishUrls() EXCLUDES(publisherLock);
  void CheckServers(const StreamStartParam& request) REQUIRES(lock) EXCLUDES(publisherLock);
  LiveSession::DeadlineEntry Deadline();
  // Whether a connect (`up`) or disconnect report belongs to the group of the last check.
  bool FromCurrentGroup(bool up) EXCLUDES(publisherLock);

  Vorlan::Mutex lock ACQUIRED_BEFORE(publisherLock);  // held for the length of a check
  // The lists waiting for their checks, and a start waiting for them.
  ServerListQueue lists;
  Vorlan::Mutex liveLock;  // one start or stop at a time
  // Guards only the two members below, never held during a check or a publisher's destruction.
  Vorlan::Mutex publisherLock;
  std::shared_ptr<MultiPublisher> publisher GUARDED_BY(publisherLock);
  std::vector<std::weak_ptr<RtpPublisher>> inUse GUARDED_BY(publisherLock);
  // The live state: the gate, whether a server answers, a loss and its deadline.
  LiveSession session;
  PublisherFactory makePublisher;
  AnyServerCheck checkAnyServer;
  H264ParameterSetHolder heldH264;  // the video encode thread's only
};
