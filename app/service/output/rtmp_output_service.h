#pragma once
// Publishes the live broadcast over RTMP while the configured stream type is 0: checks which
// servers answer, makes one publisher per accessible server under a MultiPublisher when a live
// starts, hands every H.264 unit and AAC frame to them, follows their connection state (errors
// 19, 0 and 20 for the user, event codes for the report service) and ends the live 20 s after a
// loss without recovery. Its live state is the LiveSession's. All work is driven by the bus;
// handlers run on pool workers, a check thread, the encode threads, the publishers' timer
// threads and the framework's timer thread.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus/records.h"
#include "foundation/thread/thread_annotations.h"
#include "service/output/abstract_publisher.h"
#include "service/output/live_session.h"
#include "service/output/multi_publisher.h"
#include "service/output/refusal_notices.h"
#include "service/output/rtmp_server_entry.h"
#include "service/output/server_check_helper.h"
#include "service/output/server_list_queue.h"
#include "service/service_base.h"

class RtmpOutputService : public std::enable_shared_from_this<RtmpOutputService>,
                          public ServiceBase,
                          public AbstractPublishCallback {
 public:
  using PublisherFactory = std::function<std::shared_ptr<AbstractPublisher>(const RtmpServerEntry&)>;

  RtmpOutputService();
  ~RtmpOutputService() override;

  // What the service works with, set before Init: an RtmpPublisher per server, the liveness
  // check of ServerCheckHelper, the framework's timer and the bus by default.
  void SetPublisherFactory(PublisherFactory factory) { makePublisher = std::move(factory); }
  void SetServerCheck(AnyServerCheck check) { checkAnyServer = std::move(check); }
  void SetTimer(Vorlan::Component::Timer* timer) { session.SetTimer(timer); }
  void SetNotices(std::shared_ptr<LiveNotices> notices);
  LiveState State() const { return session.State(); }

  void Init() override;

  void OnConnected() override;
  void OnDisconnected() override;
  // The reconnect deadline of one loss, on the timer's thread.
  void OnReconnectTimeout(uint64_t loss);

  void HandleCheckRtmpServer(const StreamStartParam& param, std::nullptr_t);
  void HandleStart(const std::shared_ptr<bool>& result, std::nullptr_t);
  // The result holder is absent when another service posts the stop.
  void HandleStop(const std::shared_ptr<bool>& result, std::nullptr_t);
  void HandleVideoEncodeParam(const VideoEncodecParam& param, std::nullptr_t);
  void HandleEncodeAAC(const std::shared_ptr<AudioFrame>& frame, std::nullptr_t);
  void HandleEncodeH264(const std::shared_ptr<VideoFrame>& frame, std::nullptr_t);
  // Queues a list for its check on the checks' thread, as CMD_STREAM_SERVERS_INFO does.
  void Submit(const StreamStartParam& request);
  // What the front end is shown of the current live's servers.
  std::vector<ServerState> ServerStates() EXCLUDES(lock);

 private:
  void CheckServers(const StreamStartParam& request) REQUIRES(checkLock);
  void RunChecksOnTheirThread();
  void RunChecks();
  // A start that waited for the checks, on the checks' thread.
  void StartAfterChecks() EXCLUDES(liveLock);
  void StartLive(const std::shared_ptr<bool>& result, bool promised) REQUIRES(liveLock);
  // Makes and starts the publishers of a live, under liveLock: true when a server took it.
  bool StartPublishers() EXCLUDES(lock);
  // A start while the live runs on servers still on the list, under liveLock: their
  // publications go on untouched, and only the servers that joined or left the list start or
  // stop. False when no server of the live is on the list: the start is a new one.
  bool CarryOn() EXCLUDES(lock);
  LiveSession::DeadlineEntry Deadline();
  // Whether a connect (`up`) or disconnect report belongs to the group that reports for the
  // live now.
  bool FromReportingGroup(bool up) EXCLUDES(lock);

  // Serialises the server checks. Checks do not take `lock`, so a check during a live (up to
  // 60 s per server) never stalls the encoders. Taken before `lock`.
  Vorlan::Mutex checkLock ACQUIRED_BEFORE(lock);
  // The lists waiting for their checks, and a start waiting for them.
  ServerListQueue lists;
  // One start or stop at a time, in the order they come; held while a start connects the
  // servers, which `lock` never is.
  Vorlan::Mutex liveLock;
  // Held only for moments: never across a wait on the network, as the encode threads take it
  // for every unit.
  Vorlan::Mutex lock;
  std::shared_ptr<MultiPublisher> publisher GUARDED_BY(lock);
  std::vector<std::string> publishedUrls GUARDED_BY(lock);  // what each of its publishers publishes to
  // The group whose reports count: the newest made, from before its first report on.
  std::weak_ptr<MultiPublisher> reporting GUARDED_BY(lock);
  VideoEncodecParam videoParam GUARDED_BY(lock){1920, 1080, 15, 6000};
  // The live state: the gate, whether a server answers, a loss and its deadline.
  LiveSession session;
  // The session's notices, with the reason a server gave for refusing a start added to its
  // error 81.
  std::shared_ptr<RefusalNotices> notices;
  std::vector<RtmpServerEntry> servers GUARDED_BY(lock);
  PublisherFactory makePublisher;
  AnyServerCheck checkAnyServer;
  H264ParameterSetHolder heldH264;       // the video encode thread's only
};
