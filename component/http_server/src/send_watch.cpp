/*
 * Times how long bytes have waited with none acknowledged, comparing each look at the socket with
 * the look before it.
 */
#include "send_watch.h"

namespace Vorlan {
namespace Http {

bool SendWatch::Stalled(std::chrono::steady_clock::time_point now, uint64_t bytesAcked,
                        bool waiting) {
  const bool took = bytesAcked != acked_;
  acked_ = bytesAcked;
  if (!waiting || took || !since_) {
    since_ = waiting ? std::optional(now) : std::nullopt;
    return false;
  }
  return now - *since_ >= limit_;
}

}  // namespace Http
}  // namespace Vorlan
