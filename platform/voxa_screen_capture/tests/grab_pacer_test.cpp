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

// A screen whose picture number goes up every `period` from `first_change` on (a zero period:
// a still screen), grabbed by a capture thread driven by a GrabPacer on a fake clock: each grab
// comes up to `most_late` after its due (as a loaded machine wakes a thread late) and its work
// takes 1 ms.
struct Screen {
  Clock::duration period;
  Clock::duration first_change;

  int64_t NumberAt(Clock::duration t) const {
    if (period == Clock::duration::zero() || t < first_change) return 0;
    return 1 + (t - first_change) / period;
  }
};

struct Delivered {
  Clock::duration at;
  int64_t number;
};

// Lateness of 0 to `most` in a fixed pseudo-random order.
Clock::duration Late(uint32_t& state, std::chrono::microseconds most) {
  state = state * 1664525u + 1013904223u;
  return std::chrono::microseconds((state >> 8) % most.count());
}

std::vector<Delivered> Grab(const Screen& screen, std::chrono::microseconds most_late,
                            Clock::duration seconds) {
  const Clock::time_point origin{};
  GrabPacer pacer(40ms, origin);
  uint32_t state = 7;
  std::vector<Delivered> delivered;
  int64_t last_seen = -1;
  for (;;) {
    const Clock::duration at = pacer.due() - origin + Late(state, most_late);
    if (at > seconds) return delivered;
    const int64_t number = screen.NumberAt(at);
    const Sight sight = last_seen < 0          ? Sight::kFirst
                        : number == last_seen ? Sight::kSame
                                              : Sight::kChanged;
    last_seen = number;
    if (pacer.Take(sight)) delivered.push_back({at, number});
    pacer.Next(origin + at + 1ms);
  }
}

// From `from` on: pictures delivered twice, pictures of the screen never delivered, and the
// shortest step between two deliveries.
struct Evenness {
  int twice = 0;
  int never = 0;
  Clock::duration shortest_step = Clock::duration::max();
};

Evenness Measure(const std::vector<Delivered>& delivered, Clock::duration from) {
  Evenness e;
  for (size_t i = 1; i < delivered.size(); ++i) {
    if (delivered[i].at < from) continue;
    const int64_t step = delivered[i].number - delivered[i - 1].number;
    if (step == 0) ++e.twice;
    if (step > 1) e.never += static_cast<int>(step - 1);
    e.shortest_step = std::min(e.shortest_step, delivered[i].at - delivered[i - 1].at);
  }
  return e;
}

// A video at the capture's own rate whose pictures change right at the grab instants is taken
// now just before and now just after each change, which repeats one picture and skips the next,
// again and again; the grabs must settle where the changes are not. Screens of other rates lose
// no picture they would have had, every screen keeps nine tenths of its 25 pictures a second or
// more, and no two pictures come closer than the capture's period.
TEST(GrabPacerTest, APictureRateLikeTheCapturesIsTakenOncePerPicture) {
  struct Case {
    const char* name;
    Screen screen;
    std::chrono::microseconds most_late;
    int max_twice;     // from the second second on
    int max_never;     // the same
    int min_pictures;  // delivered in the 10 s, of 250 grabs
  };
  constexpr int kAny = 1000;
  const std::vector<Case> cases = {
      {"25/s changing at the grab instants", {40ms, 1500us}, 3ms, 0, 0, 245},
      {"25/s changing at the grab instants, grabs up to 15 ms late", {40ms, 1500us}, 15ms, 0, 0, 245},
      {"25/s changing between the grabs", {40ms, 20ms}, 3ms, 0, 0, 245},
      {"still", {0ms, 0ms}, 3ms, kAny, 0, 249},
      {"24/s", {41667us, 1500us}, 3ms, kAny, 0, 225},
      {"20/s", {50ms, 1500us}, 3ms, kAny, 0, 225},
      {"12.5/s", {80ms, 1500us}, 3ms, kAny, 0, 225},
      {"30/s", {33333us, 1500us}, 3ms, 0, kAny, 249},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto delivered = Grab(c.screen, c.most_late, 10s);
    const Evenness e = Measure(delivered, 1s);
    EXPECT_LE(e.twice, c.max_twice);
    EXPECT_LE(e.never, c.max_never);
    EXPECT_GE(static_cast<int>(delivered.size()), c.min_pictures);
    EXPECT_GE(e.shortest_step, 40ms - c.most_late) << "closer than the capture's period";
  }
}

}  // namespace
}  // namespace voxa::screen_capture
