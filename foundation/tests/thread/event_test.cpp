/*
 * Tests an event with two kinds of signal: a single one that lets one wait through and is used up,
 * and a broadcast that stays in force until a reset. Waits run on the test's own thread when they
 * should return at once, and on another thread when they should block. Time limits are tried at
 * both extremes, where a conversion could turn a poll into an endless wait or a long wait into a
 * short one. The last test sends signals close to the moment a wait times out.
 */
#include "foundation/thread/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace Vorlan {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous bound for "returns at once" on a loaded machine.
constexpr auto kPrompt = 2s;

template <typename F>
std::chrono::milliseconds Elapsed(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST(Event, SetLetsExactlyOneWaitThrough) {
  Event event;
  event.Set();
  // Two signals before any wait count as one: the first wait takes it, and the next one has to
  // time out.
  event.Set();  // signals do not add up
  EXPECT_LT(Elapsed([&] { event.Wait(); }), kPrompt);
  bool result = true;
  const auto waited = Elapsed([&] { result = event.WaitFor(100ms); });
  EXPECT_FALSE(result);
  EXPECT_GE(waited, 99ms);
  EXPECT_LT(waited, 100ms + kPrompt);

  auto blocked = std::async(std::launch::async, [&] { event.Wait(); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  event.Set();
  EXPECT_EQ(blocked.wait_for(kPrompt * 5), std::future_status::ready);
}

TEST(Event, SetAllIsStickyUntilReset) {
  Event event;
  auto a = std::async(std::launch::async, [&] { event.Wait(); });
  auto b = std::async(std::launch::async, [&] { return event.WaitFor(std::chrono::minutes(1)); });
  // Gives both threads time to block first. A thread that comes late still passes, because the
  // broadcast persists.
  std::this_thread::sleep_for(20ms);
  event.SetAll();
  EXPECT_EQ(a.wait_for(kPrompt * 5), std::future_status::ready);
  EXPECT_TRUE(b.get());
  for (int i = 0; i < 3; ++i) {
    event.Wait();
    EXPECT_TRUE(event.WaitFor(0ns));
    EXPECT_TRUE(event.WaitFor(std::chrono::seconds(10)));
  }
  // Adds a single signal on top of the broadcast, so a reset that cleared just one of them would
  // let the next wait through.
  event.Set();
  event.Reset();  // clears the pending signal and the broadcast together
  EXPECT_FALSE(event.WaitFor(0ns));
  EXPECT_FALSE(event.WaitFor(20ms));
}

TEST(Event, ShortLimitsPollAndConsume) {
  struct Case {
    std::chrono::nanoseconds limit;
  };
  // 999999 ns is one short of a millisecond, the longest limit here that polls; the negative
  // limits must act like zero.
  const Case cases[] = {{0ns}, {999999ns}, {-1ns}, {std::chrono::seconds(-5)}};
  for (const Case& c : cases) {
    Event event;
    bool result = true;
    EXPECT_LT(Elapsed([&] { result = event.WaitFor(c.limit); }), kPrompt);
    EXPECT_FALSE(result);
    event.Set();
    // A poll is still a real wait: it succeeds if a signal is pending and takes it.
    EXPECT_TRUE(event.WaitFor(c.limit));
    EXPECT_FALSE(event.WaitFor(0ns)) << "the poll consumed the signal";
  }
  // Negative minutes and seconds poll too instead of wrapping into an endless wait.
  Event event;
  EXPECT_LT(Elapsed([&] { event.WaitFor(std::chrono::minutes(-1)); }), kPrompt);
  EXPECT_LT(Elapsed([&] { event.WaitFor(std::chrono::seconds(-1)); }), kPrompt);
}

TEST(Event, LongLimitsDoNotWrap) {
  struct Case {
    const char* title;
    std::function<bool(Event&)> wait;
  };
  // Each limit breaks a narrower conversion. 40000 minutes are 2,400,000,000 ms, too many for a
  // signed 32-bit count. 2^32 + 5 ms cut to 32 bits leaves 5 ms, which would end within the 200 ms
  // checked below. The largest number of seconds overflows 64 bits when turned into nanoseconds.
  const Case cases[] = {
      {"40000 minutes", [](Event& e) { return e.WaitFor(std::chrono::minutes(40000)); }},
      {"2^32 ms + 5 ms", [](Event& e) { return e.WaitFor(std::chrono::milliseconds((1LL << 32) + 5)); }},
      {"largest seconds", [](Event& e) { return e.WaitFor(std::chrono::seconds::max()); }},
      {"largest nanoseconds", [](Event& e) { return e.WaitFor(std::chrono::nanoseconds::max()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    Event event;
    auto waiter = std::async(std::launch::async, [&] { return c.wait(event); });
    EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
    event.Set();
    ASSERT_EQ(waiter.wait_for(kPrompt * 5), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
  }
}

// A signal that lands while a timed-out wait re-takes its lock must reach a later wait.
TEST(Event, NoSignalIsLostToATimeOut) {
  constexpr int kSignals = 1500;
  Event event;
  std::atomic<int> seen{0};
  std::thread consumer([&] {
    const auto deadline = Clock::now() + 60s;
    while (seen.load() < kSignals && Clock::now() < deadline) {
      if (event.WaitFor(1ms)) seen.fetch_add(1);
    }
  });
  for (int i = 0; i < kSignals; ++i) {
    // Every third signal is delayed by 900 to 1080 microseconds, around the consumer's limit of 1
    // ms, so that many fall near a time-out.
    if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(900 + (i % 7) * 30));
    event.Set();
    // Waits until the consumer has taken this signal before sending the next. Pending signals
    // merge into one, so sending ahead would look like a loss.
    const auto deadline = Clock::now() + 10s;
    while (seen.load() <= i && Clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(seen.load(), i + 1) << "signal " << i << " was lost";
  }
  consumer.join();
}

}  // namespace
}  // namespace Vorlan
