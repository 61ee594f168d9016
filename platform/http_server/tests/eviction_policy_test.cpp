// Which connection of a full instance makes room for a new one.
#include <gtest/gtest.h>

#include "eviction_policy.h"

namespace Vorlan {
namespace Http {
namespace {

using std::chrono::seconds;

TEST(EvictionPolicyTest, LongestSilentGoesAndRecentSendersStay) {
  const auto now = std::chrono::steady_clock::now();
  // All times are offsets from one `now`, so two equal offsets make an exact tie.
  const auto ago = [now](int s) { return now - seconds(s); };
  const struct {
    const char* what;
    std::vector<EvictionCandidate> candidates;
    std::optional<uint64_t> evicted;
  } cases[] = {
      {"empty", {}, std::nullopt},
      {"silent since accept: the oldest", {{1, ago(5), false}, {2, ago(40), false},
                                           {3, ago(20), false}}, 2},
      {"tie: the older connection", {{7, ago(9), false}, {4, ago(9), false}}, 4},
      {"a heartbeating front end is never chosen, however old",
       {{1, ago(14), true}, {2, ago(1), false}}, 2},
      {"all sent within the window: none", {{1, ago(14), true}, {2, ago(0), true}}, std::nullopt},
      {"a sender past the window counts from its last message",
       {{1, ago(16), true}, {2, ago(30), false}, {3, ago(60), true}}, 3},
      {"a sender past the window against one just accepted",
       {{1, ago(16), true}, {2, ago(0), false}}, 1},
  };
  // With a window of 15 s, a sender quiet for 14 s is left out and one quiet for 16 s competes
  // like the rest. A connection that has sent nothing gets no such protection, so one accepted 1 s
  // ago goes before a sender of 14 s ago.
  for (const auto& c : cases)
    EXPECT_EQ(ChooseEvictee(c.candidates, now, seconds(15)), c.evicted) << c.what;
}

}  // namespace
}  // namespace Http
}  // namespace Vorlan
