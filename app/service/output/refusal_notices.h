#pragma once
// The notices of an RTMP live session, passed on to the next ones, with one addition: the error 81
// of a start that no server took carries the reason a server gave for refusing it, when one did.
// The reason is set by the start that runs (starts are serialised by the output service) and
// taken by that start's error 81. Called from the threads of the session's events.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "foundation/thread/thread_annotations.h"
#include "service/output/live_session.h"

class RefusalNotices : public LiveNotices {
 public:
  explicit RefusalNotices(std::shared_ptr<LiveNotices> next) : next_(std::move(next)) {}
  // Set before the session's first event.
  void SetNext(std::shared_ptr<LiveNotices> next) { next_ = std::move(next); }
  // The reason of the start under way; empty when it has none.
  void SetReason(std::string reason) EXCLUDES(mutex_);

  void Error(int code) override EXCLUDES(mutex_);
  void ErrorBecause(int code, const std::string& reason) override { next_->ErrorBecause(code, reason); }
  void Report(const char* code) override { next_->Report(code); }
  void Started(uint64_t live) override { next_->Started(live); }
  void Stopped(uint64_t live) override { next_->Stopped(live); }
  void StopLive() override { next_->StopLive(); }

 private:
  std::shared_ptr<LiveNotices> next_;
  Vorlan::Mutex mutex_;
  std::string reason_ GUARDED_BY(mutex_);
};
