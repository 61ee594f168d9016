#include "service/output/live_session.h"

#include <chrono>
#include <utility>

#include "application/component/accessors.h"
#include "application/component/timer.h"
#include "bus/common_error_msg.h"
#include "bus/report_texts.h"
#include "bus/topics.h"

namespace {

constexpr auto kReconnectDeadline = std::chrono::seconds(20);

class BusNotices : public LiveNotices {
 public:
  void Error(int code) override {
    Bus::PublishAsync(EVT_CAPTURE_ERROR, MakeCommonErrorMsg(code), nullptr);
  }
  void ErrorBecause(int code, const std::string& reason) override {
    CommonErrorMsg msg = MakeCommonErrorMsg(code);
    msg.detail += ": " + reason;
    Bus::PublishAsync(EVT_CAPTURE_ERROR, msg, nullptr);
  }
  void Report(const char* code) override { Bus::PublishAsync(REPORT_EXCEPTION, code, Bus::Empty{}); }
  void Started(uint64_t live) override { Bus::Publish(EVT_LIVE_STARTED, live, nullptr); }
  void Stopped(uint64_t live) override { Bus::PublishAsync(EVT_LIVE_STOPPED, live, nullptr); }
  void StopLive() override { Bus::PublishAsync(CMD_STOP_LIVE, Bus::Empty{}, Bus::Empty{}); }
};

bool IsLost(LiveState state) { return state == LiveState::kLost || state == LiveState::kLostListed; }

// One count for the sessions of both stream types, so that any two lives compare.
std::atomic<uint64_t> g_lives{0};
uint64_t NextLive() { return ++g_lives; }

}  // namespace

std::shared_ptr<LiveNotices> BusLiveNotices() { return std::make_shared<BusNotices>(); }

void PostServerStatesEverySecond(const std::string& name,
                                 std::function<bool(std::vector<ServerState>&)> fill) {
  auto* timer = Vorlan::GetTimer();
  if (!timer) return;
  timer->AddTask(name, [fill] {
        std::vector<ServerState> states;
        if (fill(states)) Bus::PublishAsync(EVT_SERVER_STATES, states, nullptr);
      },
      std::chrono::seconds(1), false, false);
}

const char* LiveStateName(LiveState state) {
  switch (state) {
    case LiveState::kIdle: return "idle";
    case LiveState::kReady: return "ready";
    case LiveState::kLive: return "live";
    case LiveState::kLost: return "lost";
    case LiveState::kLostListed: return "lost, listed";
    case LiveState::kStarting: return "starting";
  }
  return "?";
}

LiveSession::LiveSession(Kind kind, std::string deadlineTask)
    : kind_(kind), deadlineTask_(std::move(deadlineTask)), notices_(BusLiveNotices()) {}

LiveSession::~LiveSession() {
  if (auto* timer = Timer()) timer->RemoveTask(deadlineTask_);
}

Vorlan::Component::Timer* LiveSession::Timer() const { return timer_ ? timer_ : Vorlan::GetTimer(); }

bool LiveSession::Pushing() const {
  const LiveState state = state_;
  return state == LiveState::kLive || IsLost(state);
}

LiveSession::Step LiveSession::Found() {
  Vorlan::MutexLock lock(mutex_);
  const LiveState from = state_;
  switch (from) {
    case LiveState::kIdle: Enter(LiveState::kReady); break;
    case LiveState::kReady:
    case LiveState::kLive:
    case LiveState::kLostListed:
    case LiveState::kStarting: break;  // RTMP drops a check while a start runs
    case LiveState::kLost:
      if (kind_ == Kind::kRtp) {
        // The new servers carry the live from now on: the loss of the old ones is over.
        Recover();
      } else {
        // The list is for the next start; the live's own publishers are still gone.
        Enter(LiveState::kLostListed);
      }
      break;
  }
  return {from, state_};
}

void LiveSession::Defer() {
  Vorlan::MutexLock lock(mutex_);
  deferred_ = true;
}

LiveSession::StartOutcome LiveSession::Start(const std::function<bool()>& attempt,
                                              const DeadlineEntry& deadline, bool promised) {
  uint64_t live = 0;
  {
    Vorlan::MutexLock lock(mutex_);
    if (promised) {
      // Ended while it waited: the front end was told the live stopped.
      if (!deferred_) return StartOutcome::kCancelled;
      deferred_ = false;
    }
    // Refused while no server is known to answer, also while the live's own are gone; a list
    // received since is for a start.
    const LiveState from = state_;
    if (from == LiveState::kIdle || from == LiveState::kLost) {
      notices_->Error(ErrorCode::kNetworkError);
      // A lost live goes on waiting for its servers; one that is not running is told so.
      if (promised && from == LiveState::kIdle) notices_->Stopped(NextLive());
      return StartOutcome::kRefused;
    }
    live = NextLive();
    if (attempt) {
      // The publishers of a lost live go with the start, and with them their loss: its deadline
      // ends nothing any more. What the new ones report is kept for the outcome.
      if (IsLost(from)) RemoveDeadline();
      ++loss_;
      startFrom_ = from;
      heard_ = Heard::kNothing;
      Enter(LiveState::kStarting);
    } else {
      Enter(LiveState::kLive);
      live_ = live;
    }
  }
  if (!attempt) {
    notices_->Started(live);
    return StartOutcome::kTaken;
  }
  const bool taken = attempt();
  {
    Vorlan::MutexLock lock(mutex_);
    if (!taken) {
      notices_->Error(ErrorCode::kNetworkError);
      // The live it replaced is over too: its publishers are gone.
      if (promised || startFrom_ == LiveState::kLive || startFrom_ == LiveState::kLostListed) {
        notices_->Stopped(live);
      }
      Enter(heard_ == Heard::kDown ? LiveState::kIdle : LiveState::kReady);
      return StartOutcome::kNotTaken;
    }
    live_ = live;
    if (heard_ == Heard::kDown) {
      // Its servers went while it started: a live that is lost from its first moment.
      Enter(LiveState::kLive);
      Lose(deadline);
    } else if (startFrom_ == LiveState::kLostListed) {
      Recover();  // back on the servers of the new list
    } else {
      Enter(LiveState::kLive);
    }
  }
  notices_->Started(live);
  return StartOutcome::kTaken;
}

LiveSession::Step LiveSession::Stop() {
  Vorlan::MutexLock lock(mutex_);
  deferred_ = false;
  const LiveState from = state_;
  switch (from) {
    case LiveState::kIdle:
    case LiveState::kReady:
    case LiveState::kStarting: break;  // cannot happen: the service serialises starts and stops
    case LiveState::kLive: Enter(LiveState::kReady); break;
    // A stopped live is over, so its deadline cannot end a later one; whether a server answers
    // is known again only from a connect report or a list.
    case LiveState::kLost:
      RemoveDeadline();
      Enter(LiveState::kIdle);
      break;
    case LiveState::kLostListed:
      RemoveDeadline();
      Enter(LiveState::kReady);
      break;
  }
  return {from, state_};
}

LiveSession::Step LiveSession::Up() {
  Vorlan::MutexLock lock(mutex_);
  const LiveState from = state_;
  if (kind_ == Kind::kRtmp) notices_->Report(EventCode::kRtmpConnected);
  switch (from) {
    case LiveState::kIdle: Enter(LiveState::kReady); break;
    case LiveState::kReady:
    case LiveState::kLive: break;
    case LiveState::kLost:
    case LiveState::kLostListed: Recover(); break;
    case LiveState::kStarting: heard_ = Heard::kUp; break;
  }
  return {from, state_};
}

LiveSession::Step LiveSession::Down(const DeadlineEntry& deadline) {
  Vorlan::MutexLock lock(mutex_);
  const LiveState from = state_;
  switch (from) {
    case LiveState::kIdle:
    case LiveState::kLost:
    case LiveState::kLostListed: break;
    case LiveState::kReady:
      if (kind_ == Kind::kRtmp) notices_->Report(EventCode::kRtmpDisconnected);
      Enter(LiveState::kIdle);
      break;
    case LiveState::kLive:
      if (kind_ == Kind::kRtmp) notices_->Report(EventCode::kRtmpDisconnected);
      Lose(deadline);
      break;
    case LiveState::kStarting:
      if (kind_ == Kind::kRtmp) notices_->Report(EventCode::kRtmpDisconnected);
      heard_ = Heard::kDown;
      break;
  }
  return {from, state_};
}

bool LiveSession::Deadline(uint64_t loss) {
  {
    Vorlan::MutexLock lock(mutex_);
    const LiveState from = state_;
    if (loss != loss_ || !IsLost(from)) return false;
    // The test and the end are one step with a recovery: whichever takes the lock first wins.
    Enter(from == LiveState::kLostListed ? LiveState::kReady : LiveState::kIdle);
    notices_->Error(ErrorCode::kStreamReconnectTimeout);
    notices_->Stopped(live_);
    // A start waiting for a check goes with the live: the front end is told the live stopped.
    deferred_ = false;
  }
  // The stop of the whole system: the encoders and the reporter end the live as well. Its
  // handlers include this session's own stop, which runs on this thread when the bus has no
  // pool to post to, so it goes out without the lock.
  if (kind_ == Kind::kRtp) notices_->StopLive();
  return true;
}

void LiveSession::Lose(const DeadlineEntry& deadline) {
  Enter(LiveState::kLost);
  notices_->Error(ErrorCode::kStreamLost);
  const uint64_t loss = ++loss_;
  if (auto* timer = Timer()) {
    timer->AddTask(deadlineTask_, [deadline, loss] { deadline(loss); }, kReconnectDeadline, true, false);
  }
}

void LiveSession::Recover() {
  RemoveDeadline();
  Enter(LiveState::kLive);
  notices_->Error(ErrorCode::kStreamReconnected);
  if (kind_ == Kind::kRtmp) notices_->Report(EventCode::kRtmpReconnected);
}

void LiveSession::RemoveDeadline() {
  if (auto* timer = Timer()) timer->RemoveTask(deadlineTask_);
}
