#pragma once
// Which connection of a full server instance is closed to make room for a new one. Connections
// that only answer pings would otherwise hold every place and keep the front end out; a front end
// sends its heartbeat at least every 10 s, so one that sent a message within the active window is
// never chosen.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace Vorlan {
namespace Http {

struct EvictionCandidate {
  uint64_t id = 0;
  // The last message from the peer, or the connection's accept time while it has sent none.
  std::chrono::steady_clock::time_point quietSince;
  bool sentMessage = false;
};

// The connection that has gone longest without sending a message (the older one on a tie),
// leaving out those that sent one within `activeWindow` before `now`; none when all did.
std::optional<uint64_t> ChooseEvictee(const std::vector<EvictionCandidate>& candidates,
                                      std::chrono::steady_clock::time_point now,
                                      std::chrono::steady_clock::duration activeWindow);

}  // namespace Http
}  // namespace Vorlan
