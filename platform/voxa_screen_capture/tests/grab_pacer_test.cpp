#include "grab_pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace voxa::screen_capture {
namespace {

using namespace std::chrono_literals;
using Clock = GrabPacer::Clock;
using Sight = GrabPacer::Sight;
using std::chrono::microseconds;

constexpr Clock::duration kPeriod = 40ms;

int64_t Us(Clock::duration d) { return std::chrono::duration_cast<microseconds>(d).count(); }

// Lateness of 0 to `most` in a fixed pseudo-random order.
struct Draw {
  uint32_t state = 7;
  Clock::duration Late(microseconds most) {
    state = state * 1664525u + 1013904223u;
    return most.count() > 0 ? microseconds((state >> 8) % most.count()) : 0us;
  }
};

// One stretch of a screen: from its start on, a change every `period` (zero: still) from
// `first_change` on, each up to `jitter` late (a camera's pictures in a preview window).
struct Part {
  Clock::duration seconds;
  Clock::duration period;
  Clock::duration first_change;
  microseconds jitter = 0us;
};

// A screen of parts one after the other, as the times of its changes: the picture number at t
// is the count of changes up to t.
class Screen {
 public:
  explicit Screen(const std::vector<Part>& parts) {
    Draw draw{11};
    Clock::duration start{};
    for (const Part& p : parts) {
      changes_.push_back(start);  // each part begins with another picture
      if (p.period > Clock::duration::zero()) {
        for (Clock::duration t = start + p.first_change; t < start + p.seconds; t += p.period) {
          changes_.push_back(t + draw.Late(p.jitter));
        }
      }
      start += p.seconds;
    }
    std::sort(changes_.begin(), changes_.end());
    end_ = start;
  }

  int64_t NumberAt(Clock::duration t) const {
    return std::upper_bound(changes_.begin(), changes_.end(), t) - changes_.begin();
  }
  Clock::duration end() const { return end_; }

 private:
  std::vector<Clock::duration> changes_;
  Clock::duration end_{};
};

struct Delivered {
  Clock::duration at;
  int64_t number;
};

// The screen grabbed by a capture thread driven by a GrabPacer on a fake clock: each grab comes
// up to `most_late` after its due (as a loaded machine wakes a thread late), every
// `spike_every`th `spike` later still, and its work takes 5 ms.
std::vector<Delivered> Grab(const Screen& screen, microseconds most_late, microseconds spike,
                            int spike_every) {
  const Clock::time_point origin{};
  GrabPacer pacer(kPeriod, origin);
  Draw draw;
  std::vector<Delivered> delivered;
  int64_t last_seen = -1;
  for (int grab = 1;; ++grab) {
    const Clock::duration at =
        pacer.due() - origin + draw.Late(most_late) + (grab % spike_every == 0 ? spike : 0us);
    if (at >= screen.end()) return delivered;
    const int64_t number = screen.NumberAt(at);
    const Sight sight = last_seen < 0          ? Sight::kFirst
                        : number == last_seen ? Sight::kSame
                                              : Sight::kChanged;
    last_seen = number;
    if (pacer.Take(sight)) delivered.push_back({at, number});
    pacer.Next(origin + at + 5ms);
  }
}

// From `from` on: pictures delivered twice, pictures of the screen never delivered, and the
// longest and the shortest step between two deliveries.
struct Evenness {
  int twice = 0;
  int never = 0;
  Clock::duration longest_step{};
  Clock::duration shortest_step = Clock::duration::max();
};

Evenness Measure(const std::vector<Delivered>& delivered, Clock::duration from) {
  Evenness e;
  for (size_t i = 1; i < delivered.size(); ++i) {
    if (delivered[i - 1].at < from) continue;
    const int64_t step = delivered[i].number - delivered[i - 1].number;
    if (step == 0) ++e.twice;
    if (step > 1) e.never += static_cast<int>(step - 1);
    const Clock::duration gap = delivered[i].at - delivered[i - 1].at;
    e.longest_step = std::max(e.longest_step, gap);
    e.shortest_step = std::min(e.shortest_step, gap);
  }
  return e;
}

// Whatever the screen shows, the pictures keep the capture's rate (their count within a picture
// of the grid's), no step between two is longer than 1.25 periods or shorter than 0.75 (less the
// lateness), and a screen no faster than the capture loses no picture. A video at the capture's
// own rate whose pictures change right at the grab instants, which taken there repeats one
// picture and skips the next again and again, is taken once per picture once the grid has moved
// away from its changes, also right after a slower screen.
TEST(GrabPacerTest, EveryScreenIsTakenAtTheCapturesRateAndAVideoAtThatRateOncePerPicture) {
  struct Case {
    const char* name;
    std::vector<Part> parts;
    microseconds most_late;
    Clock::duration judged_from;  // twice and never from here on
    int max_twice;
    int max_never;
    microseconds spike = 0us;
    int spike_every = 50;
  };
  constexpr int kAny = 1 << 20;
  const std::vector<Case> cases = {
      {"25/s changing at the grab instants", {{10s, 40ms, 1500us}}, 3ms, 1s, 0, 0},
      {"25/s changing at the grab instants, grabs up to 15 ms late", {{10s, 40ms, 1500us}}, 15ms, 1s, 0, 0},
      {"25/s changing 8 ms after the grab instants, grabs up to 15 ms late", {{10s, 40ms, 8ms}}, 15ms, 1s, 0, 0},
      {"25/s changing just before the grab instants", {{10s, 40ms, 39500us}}, 3ms, 1s, 0, 0},
      {"25/s changing between the grabs", {{10s, 40ms, 20ms}}, 3ms, 0s, 0, 0},
      // Each grab 25 ms late takes the next picture early: one skip and one repeat, no more (a
      // grid moved by each would go onto the changes).
      {"25/s changing mid-way between the grabs, every 50th grab 25 ms late",
       {{10s, 40ms, 20ms, 3ms}}, 3ms, 0s, 5, 5, 25ms},
      {"25/s changing 15 ms before the grabs, every 50th grab 25 ms late",
       {{20s, 40ms, 15ms, 3ms}}, 3ms, 0s, 10, 10, 25ms},
      {"25/s changing at the grab instants, every 37th grab 25 ms late",
       {{20s, 40ms, 1500us, 3ms}}, 3ms, 2s, 13, 13, 25ms, 37},
      {"still", {{10s, 0ms, 0ms}}, 3ms, 0s, kAny, 0},
      {"10/s", {{10s, 100ms, 1500us}}, 3ms, 0s, kAny, 0},
      {"12.5/s", {{10s, 80ms, 1500us}}, 3ms, 0s, kAny, 0},
      {"15/s", {{10s, 66667us, 1500us}}, 3ms, 0s, kAny, 0},
      {"15/s, grabs up to 15 ms late", {{10s, 66667us, 1500us}}, 15ms, 0s, kAny, 0},
      {"20/s", {{10s, 50ms, 1500us}}, 3ms, 0s, kAny, 0},
      {"24/s", {{10s, 41667us, 1500us}}, 3ms, 0s, kAny, 0},
      {"30/s", {{10s, 33333us, 1500us}}, 3ms, 0s, 0, kAny},
      {"50/s", {{10s, 20ms, 1500us}}, 3ms, 0s, 0, kAny},
      {"60/s", {{10s, 16667us, 1500us}}, 3ms, 0s, 0, kAny},
      {"a preview at 15/s, 8 ms of jitter", {{10s, 66667us, 1500us, 8ms}}, 3ms, 0s, kAny, 0},
      {"a preview at 25/s, 2 ms of jitter", {{10s, 40ms, 1ms, 2ms}}, 3ms, 1s, 0, 0},
      {"15/s, then 25/s at the grab instants", {{6s, 66667us, 1500us}, {14s, 40ms, 1500us}},
       3ms, 15s, 0, 0},
      {"still, then 25/s at the grab instants", {{6s, 0ms, 0ms}, {6s, 40ms, 1500us}}, 3ms, 7s, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Screen screen(c.parts);
    const auto delivered = Grab(screen, c.most_late, c.spike, c.spike_every);
    const Evenness e = Measure(delivered, c.judged_from);
    EXPECT_LE(e.twice, c.max_twice);
    EXPECT_LE(e.never, c.max_never);
    const int64_t grid = screen.end() / kPeriod;
    EXPECT_NEAR(static_cast<double>(delivered.size()), static_cast<double>(grid), 1.0);
    EXPECT_LE(Us(e.longest_step), Us(kPeriod * 5 / 4 + c.most_late + c.spike));
    EXPECT_GE(Us(e.shortest_step), Us(kPeriod * 3 / 4 - c.most_late - c.spike));
  }
}

// A grab whose work ends past the next grid point is followed at once, and the grid holds; one
// that ends more than half a period past it starts the grid again from there.
TEST(GrabPacerTest, ALateGrabKeepsTheGridUnlessItIsFarBehind) {
  const Clock::time_point start{};
  GrabPacer pacer(kPeriod, start);
  struct Step {
    Clock::duration work_ends;
    Clock::duration due;
  };
  const Step steps[] = {{50ms, 50ms}, {55ms, 80ms}, {150ms, 150ms}, {155ms, 190ms}};
  Sight sight = Sight::kFirst;
  for (const Step& s : steps) {
    ASSERT_TRUE(pacer.Take(sight));
    sight = Sight::kChanged;
    pacer.Next(start + s.work_ends);
    EXPECT_EQ(Us(pacer.due() - start), Us(s.due)) << "work ending at " << Us(s.work_ends);
  }
}

}  // namespace
}  // namespace voxa::screen_capture
