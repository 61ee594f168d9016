/*
 * Makes one pass that keeps the best candidate so far; input order does not matter, as equal times
 * are settled by the smaller id.
 */
#include "eviction_policy.h"

namespace Vorlan {
namespace Http {

std::optional<uint64_t> ChooseEvictee(const std::vector<EvictionCandidate>& candidates,
                                      std::chrono::steady_clock::time_point now,
                                      std::chrono::steady_clock::duration activeWindow) {
  const EvictionCandidate* chosen = nullptr;
  for (const auto& c : candidates) {
    // A sender quiet for exactly the window can be chosen.
    if (c.sentMessage && now - c.quietSince < activeWindow) continue;
    if (!chosen || c.quietSince < chosen->quietSince ||
        (c.quietSince == chosen->quietSince && c.id < chosen->id))
      chosen = &c;
  }
  if (!chosen) return std::nullopt;
  return chosen->id;
}

}  // namespace Http
}  // namespace Vorlan
