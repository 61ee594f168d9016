#pragma once
// What a live broadcast is to one output service, as one explicit state and its transitions: the
// gate through which encoded units reach the publishers, a loss of every server of the live
// (error 19), its recovery (notice 0) and the 20 s deadline after which a loss ends the live
// (error 20 and EVT_LIVE_STOPPED). Each event is one transition under one lock, and its notices
// are posted under it, so they keep the order of the transitions, and a recovery and the deadline
// cannot both win; only the deadline's stop of the whole live (RTP), whose handlers come back to
// the session, goes out after the lock. The lock is never held while a service waits on the
// network, and the encode threads read the gate without it. Events come from pool workers, check
// threads, the publishers' threads and the timer's thread.
// Every start gets the next generation of one count shared by all sessions, and the notices of
// a live taken and of a live ended name it, so that the encoders and the front end can tell a
// late notice of an earlier live from one of theirs.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus/records.h"

#include "foundation/thread/thread_annotations.h"

namespace Vorlan {
namespace Component {
class Timer;
}
}  // namespace Vorlan

// Where a live's notices go: the bus, or a recording in tests.
class LiveNotices {
 public:
  virtual ~LiveNotices() = default;
  virtual void Error(int code) = 0;           // EVT_CAPTURE_ERROR with the code's texts
  // The same, the detail followed by ": " and `reason`.
  virtual void ErrorBecause(int code, const std::string& /*reason*/) { Error(code); }
  virtual void Report(const char* code) = 0;  // REPORT_EXCEPTION
  virtual void Started(uint64_t live) = 0;    // EVT_LIVE_STARTED, on the starting thread
  virtual void Stopped(uint64_t live) = 0;    // EVT_LIVE_STOPPED
  virtual void StopLive() = 0;                // CMD_STOP_LIVE without a result holder
};

// Posts the notices on the bus, asynchronously.
std::shared_ptr<LiveNotices> BusLiveNotices();

enum class LiveState {
  kIdle,        // not live, and no server is known to answer: a start is refused (error 81)
  kReady,       // not live, and a server answers
  kLive,        // live
  kLost,        // live, every server of the live gone: error 19 was pushed, the deadline pends
  kLostListed,  // RTMP: lost, and a check found servers since, for the next start
  // RTMP: a start makes and starts new publishers in place of any the live had; what they and
  // their servers answer decides the state it ends in.
  kStarting,
};

const char* LiveStateName(LiveState state);

// Posts what `fill` gives on EVT_SERVER_STATES every second, as the framework timer's task
// `name`; `fill` answers false when it has nothing to post (another stream type, or its service
// is gone).
void PostServerStatesEverySecond(const std::string& name,
                                 std::function<bool(std::vector<ServerState>&)> fill);

class LiveSession {
 public:
  enum class Kind { kRtmp, kRtp };
  // kCancelled: a start that waited for a check was ended before it ran (Deferred).
  enum class StartOutcome { kRefused, kNotTaken, kTaken, kCancelled };
  struct Step {
    LiveState from, to;
  };
  // The deadline of one loss: the service's entry point, which runs the session's Deadline with
  // the loss it was given while the service lives.
  using DeadlineEntry = std::function<void(uint64_t loss)>;

  // RTMP also posts its event codes for the report service and keeps a server list received
  // during a loss for the next start; RTP ends a loss with a check that connects new servers
  // and stops the whole live (CMD_STOP_LIVE) at the deadline.
  LiveSession(Kind kind, std::string deadlineTask);
  ~LiveSession();  // removes the deadline task
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  // Null: the framework's timer, looked up at each use. Both set before the first event.
  void SetTimer(Vorlan::Component::Timer* timer) { timer_ = timer; }
  void SetNotices(std::shared_ptr<LiveNotices> notices) { notices_ = std::move(notices); }
  LiveNotices& Notices() { return *notices_; }

  LiveState State() const { return state_; }
  // The gate: open while live, also while lost (the publishers drop what they cannot send).
  bool Pushing() const;

  // A check found servers (RTMP) or connected new ones (RTP).
  Step Found() EXCLUDES(mutex_);
  // A start, refused with error 81 while no server is known to answer (idle, lost). `attempt`
  // (RTMP: make and start the publishers, in place of any the live had) runs without the lock,
  // in the starting state, and answers whether a server took the start; without one (RTP) the
  // gate opens at once. A start no server took is error 81, and the live is not running: one it
  // replaced is told stopped. A start that replaced a lost live's publishers ends that loss:
  // taken, the live is back (notice 0). `promised`: the start waited for a server check and the
  // front end was told it started, so a start that fails tells it the live stopped; it runs
  // only when Deferred before, and not ended since. A start taken is announced (Started) after
  // the lock, before Start returns. Starts are serialised by the service.
  StartOutcome Start(const std::function<bool()>& attempt, const DeadlineEntry& deadline,
                     bool promised = false) EXCLUDES(mutex_);
  // A start waits for a server check, and the front end was told it started. A stop, or the
  // deadline that ends a lost live meanwhile (error 20 and the live's stop for the front end),
  // ends it too: the front end's last word is then the stop, and the start does nothing.
  void Defer() EXCLUDES(mutex_);
  Step Stop() EXCLUDES(mutex_);
  // A connect report: ends a loss (notice 0).
  Step Up() EXCLUDES(mutex_);
  // A disconnect report: a live is lost (error 19, and the deadline is scheduled).
  Step Down(const DeadlineEntry& deadline) EXCLUDES(mutex_);
  // The deadline of `loss` came: true when it ended the live (error 20). A deadline of an
  // earlier loss, or of a loss that ended, ends nothing.
  bool Deadline(uint64_t loss) EXCLUDES(mutex_);

 private:
  void Enter(LiveState next) REQUIRES(mutex_) { state_ = next; }
  void Lose(const DeadlineEntry& deadline) REQUIRES(mutex_);
  void Recover() REQUIRES(mutex_);
  void RemoveDeadline() REQUIRES(mutex_);
  Vorlan::Component::Timer* Timer() const;

  const Kind kind_;
  const std::string deadlineTask_;
  Vorlan::Component::Timer* timer_ = nullptr;
  std::shared_ptr<LiveNotices> notices_;
  Vorlan::Mutex mutex_;
  std::atomic<LiveState> state_{LiveState::kIdle};  // changed under mutex_ only
  uint64_t loss_ GUARDED_BY(mutex_) = 0;            // counts the losses
  uint64_t live_ GUARDED_BY(mutex_) = 0;            // the generation of the newest start
  bool deferred_ GUARDED_BY(mutex_) = false;        // a start waits for a check
  // While starting: the state the start began in, and what the new publishers' last report said.
  LiveState startFrom_ GUARDED_BY(mutex_) = LiveState::kIdle;
  enum class Heard { kNothing, kUp, kDown } heard_ GUARDED_BY(mutex_) = Heard::kNothing;
};
