// Which live a follower is in, from notices that may come in any order: a late end of an older
// live ends nothing, and a start whose live already ended starts nothing.
#include "bus/live_generations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using State = LiveGenerations::State;

TEST(LiveGenerationsTest, NoticesOfOlderLivesChangeNothing) {
  struct Step {
    char what;  // '+' started, '-' stopped, '*' stopped whatever runs
    uint64_t live;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    State state;
  } cases[] = {
      {"nothing heard", {}, State::kNone},
      {"a live taken", {{'+', 1}}, State::kLive},
      {"taken and ended", {{'+', 1}, {'-', 1}}, State::kEnded},
      {"the end of the live before comes after the next is taken", {{'+', 1}, {'+', 2}, {'-', 1}}, State::kLive},
      {"an end that comes before its own start", {{'-', 2}, {'+', 2}}, State::kEnded},
      {"an end of a live never announced (a start that waited and failed)", {{'+', 1}, {'-', 2}}, State::kEnded},
      {"a start older than the newest", {{'+', 3}, {'-', 3}, {'+', 2}}, State::kEnded},
      {"a stop of whatever runs, then the next live", {{'+', 1}, {'*', 0}, {'+', 2}}, State::kLive},
      {"a stop of whatever runs, then a late start of that live", {{'+', 4}, {'*', 0}, {'+', 4}}, State::kEnded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveGenerations lives;
    for (const Step& step : c.steps) {
      if (step.what == '+') lives.Started(step.live);
      else if (step.what == '-') lives.Stopped(step.live);
      else lives.StoppedAll();
    }
    EXPECT_EQ(static_cast<int>(lives.Get()), static_cast<int>(c.state));
    EXPECT_EQ(lives.Live(), c.state == State::kLive);
  }
}

}  // namespace
