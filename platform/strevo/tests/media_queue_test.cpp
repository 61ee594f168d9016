/*
 * Checks which units a MediaQueue gives up when it is bounded by item count, by bytes or by
 * waiting time, and what is left in order. Scripts of letters are turned into items and pushed,
 * and the drained queue is compared as text. The count and byte tests use a time bound too long to
 * matter; the time test sets queuedAt itself and also checks when Push asks for a key picture.
 */
#include "media_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

namespace strevo {
namespace {

using namespace std::chrono_literals;
constexpr auto kNoTimeBound = std::chrono::hours(1);

// One letter per item: K key picture, P other picture, A sound.
MediaItem Item(char kind, uint32_t pts, size_t bytes = 10) {
  MediaItem item;
  item.video = kind != 'A';
  item.key = kind == 'K';
  item.pts = pts;
  item.data.assign(bytes, 0);
  return item;
}

// Empties the queue as it reads, which is why a test can expect zero bytes afterwards.
std::string Drain(MediaQueue& queue) {
  std::string out;
  MediaItem item;
  while (queue.Pop(item)) out += (item.video ? (item.key ? 'K' : 'P') : 'A') + std::to_string(item.pts) + " ";
  return out;
}

void PushAll(MediaQueue& queue, const std::string& kinds) {
  uint32_t pts = 0;
  // The pts is the letter's position and also counts units the queue refuses, so K3 in an
  // expectation is the fourth letter pushed.
  for (char k : kinds) queue.Push(Item(k, pts++));
}

TEST(StrevoMediaQueueTest, DropsByTheRulesWhenFull) {
  struct Case {
    const char* name;
    size_t maxItems;
    std::string pushed;
    std::string left;
  };
  const Case cases[] = {
      {"room for all", 10, "KPAP", "K0 P1 A2 P3 "},
      {"pictures wait for the first key frame", 10, "PAPKP", "A1 K3 P4 "},
      {"oldest pictures go up to the next key frame, sound stays", 5, "KAPKAP",
       "A1 K3 A4 P5 "},
      {"no key frame queued: every picture goes and later ones wait for one", 4, "KAPAPP",
       "A1 A3 "},
      {"a key frame after such a drop is taken", 4, "KAPAPK", "A1 A3 K5 "},
      {"a key frame that makes room by such a drop is followed by its pictures", 4, "KAPAKP",
       "A1 A3 K4 P5 "},
      {"sound is dropped, oldest first, only when no picture is left", 3, "AAAA", "A1 A2 A3 "},
      {"a full queue of sound takes a key frame in place of its oldest sound", 3, "KAAAK",
       "A2 A3 K4 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Items of 10 bytes come nowhere near the byte bound, so only maxItems can force a drop here.
    // With 5 and "KAPKAP", P5 finds the queue full: K0 and P2 go, K3 stays.
    MediaQueue queue(c.maxItems, 1 << 20, kNoTimeBound);
    PushAll(queue, c.pushed);
    EXPECT_EQ(Drain(queue), c.left);
    EXPECT_EQ(queue.Bytes(), 0u);
  }
}

TEST(StrevoMediaQueueTest, ByteBoundCountsAndClearWaitsForAKeyFrame) {
  MediaQueue queue(100, 35, kNoTimeBound);
  queue.Push(Item('K', 0));
  queue.Push(Item('P', 1));
  queue.Push(Item('A', 2));
  EXPECT_EQ(queue.Bytes(), 30u);
  queue.Push(Item('A', 3));  // 40 bytes would exceed: both pictures go
  EXPECT_EQ(queue.Bytes(), 20u);
  EXPECT_EQ(queue.DroppedPictures(), 2u);
  // Clearing also forgets that a key picture was taken, so the P pushed next is refused.
  queue.Clear();
  queue.Push(Item('P', 4));
  EXPECT_TRUE(queue.Empty());
  queue.Push(Item('K', 5, 100));  // larger than the bound on its own: still taken
  EXPECT_EQ(Drain(queue), "K5 ");
}

// Each token is a kind letter and the millisecond at which the unit is queued (also its pts).
TEST(StrevoMediaQueueTest, BoundInTimeDropsPicturesUpToAKeyFrameNeverSound) {
  struct Case {
    const char* name;
    std::string pushed;
    std::string left;
    std::string keyWanted;  // the pushes that returned true
    uint64_t dropped;
  };
  const Case cases[] = {
      {"a wait of exactly the bound drops nothing", "K0 A20 P40 P1000", "K0 A20 P40 P1000 ", "", 0},
      {"the oldest pictures go up to a queued key frame that is not late", "K0 A0 P40 K500 P540 P1050",
       "A0 K500 P540 P1050 ", "", 2},
      {"a queued key frame that is late itself goes too", "K0 P40 K60 A90 P120 P1070", "A90 ",
       "P1070 ", 5},
      {"no key frame left: the key frame is asked for once and pictures wait for it",
       "K0 A0 P40 A500 P1050 P1090 A1100 K1200 P1240", "A0 A500 A1100 K1200 P1240 ", "P1050 ", 4},
      {"late pictures behind sound are found by a sound unit", "K0 P40 A1100", "A1100 ", "A1100 ", 2},
      {"sound is never dropped for time", "A0 A500 A1500 A3000", "A0 A500 A1500 A3000 ", "", 0},
      {"pictures before the first key frame are not counted as lost", "P0 P40 K80 P120", "K80 P120 ",
       "", 0},
  };
  // Times are made up from a fixed point, so each wait is exact and independent of the machine's
  // speed.
  const auto origin = std::chrono::steady_clock::time_point{} + 1h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaQueue queue(1000, 1 << 20, 1000ms);
    std::istringstream tokens(c.pushed);
    std::string token, wanted;
    while (tokens >> token) {
      const uint32_t ms = static_cast<uint32_t>(std::stoul(token.substr(1)));
      MediaItem item = Item(token[0], ms);
      item.queuedAt = origin + std::chrono::milliseconds(ms);
      // True means a key picture is wanted. In the fourth case P1050 finds K0 1050 ms old with no
      // later key queued: K0, P40 and P1050 are lost and it returns true. P1090 is lost too, the
      // fourth, but returns false.
      if (queue.Push(std::move(item))) wanted += token + " ";
    }
    EXPECT_EQ(wanted, c.keyWanted);
    EXPECT_EQ(queue.DroppedPictures(), c.dropped);
    EXPECT_EQ(queue.DroppedSound(), 0u);
    EXPECT_EQ(Drain(queue), c.left);
  }
}

}  // namespace
}  // namespace strevo
