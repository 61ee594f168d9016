#pragma once
// Whether a connection's peer has stopped taking what is sent to it. A peer that reads nothing
// but still sends (heartbeats) is never idle, so only the socket tells: its kernel counts the
// bytes the peer acknowledges. Fed one look at the socket at a time, on the connection's strand.
#include <chrono>
#include <cstdint>
#include <optional>

namespace Vorlan {
namespace Http {

class SendWatch {
 public:
  explicit SendWatch(std::chrono::steady_clock::duration limit) : limit_(limit) {}

  // `bytesAcked`: the kernel's count of bytes the peer has taken; `waiting`: bytes wait for the
  // peer, in the program's queue or the kernel's. True once bytes have waited through looks
  // `limit` apart or more with none taken in between; a peer that took anything since the
  // previous look, or that nothing waited for, starts the count anew.
  bool Stalled(std::chrono::steady_clock::time_point now, uint64_t bytesAcked, bool waiting);

 private:
  const std::chrono::steady_clock::duration limit_;
  uint64_t acked_ = 0;
  // The first look of the present run at which bytes waited and the peer had taken nothing
  // since the look before.
  std::optional<std::chrono::steady_clock::time_point> since_;
};

}  // namespace Http
}  // namespace Vorlan
