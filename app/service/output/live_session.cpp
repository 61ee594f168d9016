#include "service/output/live_session.h"

#include <chrono>
#include <utility>

#include "application/component/accessors.h"
#include "application/component/timer.h"
#include "bus/common_error_msg.h"
#include "bus/topics.h"

namespace {

constexpr auto kReconnectDeadline = std::chrono::seconds(20);

class BusNotices : public LiveNotices {
 public:
  void Error(int code) override {
    Bus::PublishAsync(EVT_CAPTURE_ERROR, MakeCommonErrorMsg(code), nullptr);
  }
  void Report(const char* code) override { Bus::PublishAsync(REPORT_EXCEPTION, code, Bus::Empty{}); }
  void Stopped() override { Bus::PublishAsync(EVT_LIVE_STOPPED, nullptr, nullptr); }
  void StopLive() override { Bus::PublishAsync(CMD_STOP_LIVE, Bus::Empty{}, Bus::Empty{}); }
};

}  // namespace

std::shared_ptr<LiveNotices> BusLiveNotices() { return std::make_shared<BusNotices>(); }

LiveSession::LiveSession(Policy policy) : policy_(std::move(policy)), notices_(BusLiveNotices()) {}

LiveSession::~LiveSession() {
  if (auto* timer = Timer()) timer->RemoveTask(policy_.deadlineTask);
}

Vorlan::Component::Timer* LiveSession::Timer() const { return timer_ ? timer_ : Vorlan::GetTimer(); }

void LiveSession::End() {
  pushing_ = false;
  if (auto* timer = Timer()) timer->RemoveTask(policy_.deadlineTask);
  lost_ = false;
}

bool LiveSession::Lose(const std::weak_ptr<const void>& owner) {
  lost_ = true;
  if (!pushing_) return false;
  notices_->Error(ErrorCode::kStreamLost);
  if (auto* timer = Timer()) {
    std::weak_ptr<LiveSession> weak = shared_from_this();
    timer->AddTask(policy_.deadlineTask, [weak, owner] {
          auto alive = owner.lock();
          auto self = weak.lock();
          if (alive && self) self->OnDeadline();
        },
        kReconnectDeadline, true, false);
  }
  return true;
}

bool LiveSession::Recover() {
  if (auto* timer = Timer()) timer->RemoveTask(policy_.deadlineTask);
  if (!lost_.exchange(false) || !pushing_) return false;
  notices_->Error(ErrorCode::kStreamReconnected);
  return true;
}

void LiveSession::OnDeadline() {
  // A deadline added by a loss report that raced a stop or a recovery ends nothing.
  if (!policy_.lossStands()) return;
  if (policy_.deadlineShutsGate) pushing_ = false;
  notices_->Error(ErrorCode::kStreamReconnectTimeout);
  notices_->Stopped();
  if (policy_.afterDeadline) policy_.afterDeadline();
}
