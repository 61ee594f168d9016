#pragma once
// Wake-up object between threads: an automatic-reset event with a sticky broadcast.
// `Set` lets exactly one wait through (a pending signal is consumed by the wait that sees it);
// `SetAll` releases every present and later wait until `Reset`. Time limits are measured on the
// steady clock. Every operation may be called from any thread; none throws.
#include <chrono>
#include <memory>

namespace Vorlan {

class EventImpl;

class Event {
 public:
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void SetAll();
  // Clears both the pending signal and the broadcast.
  void Reset();
  void Wait();
  // True when a signal or the broadcast ended the wait, false when the time ran out.
  // Limits are counted in whole milliseconds (truncated); zero or negative limits only poll.
  bool WaitFor(std::chrono::minutes limit);
  bool WaitFor(std::chrono::seconds limit);
  bool WaitFor(std::chrono::nanoseconds limit);

 private:
  std::unique_ptr<EventImpl> impl_;
};

}  // namespace Vorlan
