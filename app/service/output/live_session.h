#pragma once
// What a live broadcast is to both output services: the gate through which encoded units reach
// the publishers, a loss of every server while the gate is open (error 19), its recovery (notice
// 0) and the 20 s deadline after which a loss ends the live (error 20 and EVT_LIVE_STOPPED). The
// services keep their own connection flags and decide when a loss stands. The flags are atomic
// and no lock is taken, so a report arriving while a start connects never waits; the deadline
// runs on the timer's thread.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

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
  virtual void Report(const char* code) = 0;  // REPORT_EXCEPTION
  virtual void Stopped() = 0;                 // EVT_LIVE_STOPPED
  virtual void StopLive() = 0;                // CMD_STOP_LIVE without a result holder
};

// Posts the notices on the bus, asynchronously.
std::shared_ptr<LiveNotices> BusLiveNotices();

class LiveSession : public std::enable_shared_from_this<LiveSession> {
 public:
  struct Policy {
    std::string deadlineTask;  // the timer task's name
    // Asked when the deadline comes: the loss still stands and ends the live.
    std::function<bool()> lossStands;
    // The deadline shuts the gate itself; otherwise the service's stop does.
    bool deadlineShutsGate = false;
    // After error 20 and the stopped event.
    std::function<void()> afterDeadline;
  };

  explicit LiveSession(Policy policy);
  ~LiveSession();  // removes the deadline task

  // Null: the framework's timer, looked up at each use.
  void SetTimer(Vorlan::Component::Timer* timer) { timer_ = timer; }
  void SetNotices(std::shared_ptr<LiveNotices> notices) { notices_ = std::move(notices); }
  LiveNotices& Notices() { return *notices_; }

  bool Pushing() const { return pushing_; }
  void Open() { pushing_ = true; }
  void Shut() { pushing_ = false; }
  // Shuts the gate; a loss and its deadline end with the live, so the next live's first
  // connect is no recovery.
  void End();

  // Every server is gone. While pushing: error 19 and the deadline, which runs only while
  // `owner` (the service whose policy it asks) lives. True when it was pushing.
  bool Lose(const std::weak_ptr<const void>& owner);
  // A server is back: the deadline goes. True, with notice 0, when it ends a loss of a live
  // that still pushes.
  bool Recover();
  bool Lost() const { return lost_; }

 private:
  void OnDeadline();
  Vorlan::Component::Timer* Timer() const;

  const Policy policy_;
  Vorlan::Component::Timer* timer_ = nullptr;
  std::shared_ptr<LiveNotices> notices_;
  std::atomic<bool> pushing_{false};
  std::atomic<bool> lost_{false};  // a loss happened and no connect has followed
};
