// When a connection's peer counts as taking nothing of what is sent to it.
#include <gtest/gtest.h>

#include <vector>

#include "send_watch.h"

namespace Vorlan {
namespace Http {
namespace {

// One call of Stalled, with its time as an offset from a shared origin, so the cases cover minutes
// without any waiting.
struct Look {
  int at;          // seconds
  uint64_t acked;  // the kernel's count of bytes the peer took
  bool waiting;
};

// Each case feeds its looks in time order to a watch with a 30 second limit. In the byte-taken
// case the count restarts at 20, so the look at 45 is 25 seconds in and passes, while the one at
// 50 reaches the limit.
TEST(SendWatchTest, OnlyBytesWaitingThroughTheLimitWithNoneTakenStall) {
  const struct {
    const char* what;
    std::vector<Look> looks;
    std::vector<bool> stalled;  // after each look
  } cases[] = {
      {"nothing waits, however long", {{0, 0, false}, {100, 0, false}}, {false, false}},
      {"waits and nothing taken: stalled at the limit, not before",
       {{0, 500, true}, {29, 500, true}, {30, 500, true}}, {false, false, true}},
      {"a byte taken starts the count anew",
       {{0, 500, true}, {20, 501, true}, {45, 501, true}, {50, 501, true}},
       {false, false, false, true}},
      {"a long quiet stretch before bytes wait does not count",
       {{0, 500, false}, {100, 500, true}, {129, 500, true}, {130, 500, true}},
       {false, false, false, true}},
      {"a moment with nothing waiting starts the count anew",
       {{0, 500, true}, {20, 500, false}, {40, 500, true}, {60, 500, true}},
       {false, false, false, false}},
      {"a slow reader that takes a little between looks is never stalled",
       {{0, 0, true}, {25, 10, true}, {50, 20, true}, {75, 30, true}, {100, 40, true}},
       {false, false, false, false, false}},
  };
  const auto origin = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    // A new watch for each case, because its answer depends on the looks before.
    SendWatch watch(std::chrono::seconds(30));
    std::vector<bool> got;
    for (const Look& look : c.looks)
      got.push_back(watch.Stalled(origin + std::chrono::seconds(look.at), look.acked,
                                  look.waiting));
    // Comparing the whole sequence also catches a stall reported too early.
    EXPECT_EQ(got, c.stalled) << c.what;
  }
}

}  // namespace
}  // namespace Http
}  // namespace Vorlan
