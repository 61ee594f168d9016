/*
 * Attaches a stored refusal reason to one network error; other codes pass through plain.
 */
#include "service/output/refusal_notices.h"

#include <utility>

#include "bus/common_error_msg.h"

void RefusalNotices::SetReason(std::string reason) {
  Vorlan::MutexLock lock(mutex_);
  reason_ = std::move(reason);
}

void RefusalNotices::Error(int code) {
  std::string reason;
  if (code == ErrorCode::kNetworkError) {
    Vorlan::MutexLock lock(mutex_);
    // Taking the reason empties it, so a repeated error goes out plain.
    reason = std::exchange(reason_, std::string());
  }
  // The mutex is already released when next_ is called.
  if (reason.empty()) {
    next_->Error(code);
  } else {
    next_->ErrorBecause(code, reason);
  }
}
