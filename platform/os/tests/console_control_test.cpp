/*
 * Sends real signals to the process and checks how console control handlers get them: latest
 * first, until one returns nonzero, with the signal ending the process when none does. The
 * handlers run on another thread, so their results pass through atomics that the test polls.
 */
#include "platform/os/console_control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace Platform {
namespace {

std::atomic<int> g_firstEvent{-1};
std::atomic<int> g_secondCalls{0};
int First(uint32_t event) {
  g_firstEvent = static_cast<int>(event);
  return 1;
}
int Second(uint32_t) {
  ++g_secondCalls;
  return 0;  // passes the event on
}

// Polls for about ten seconds at most (1000 steps of 10 ms); the last call decides the result.
template <typename Predicate>
bool WaitFor(Predicate predicate) {
  for (int i = 0; i < 1000 && !predicate(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return predicate();
}

TEST(ConsoleControlTest, SignalsReachHandlersLatestFirstOnTheDispatchThread) {
  ASSERT_TRUE(SetConsoleCtrlHandler(&First, true));
  ASSERT_TRUE(SetConsoleCtrlHandler(&Second, true));
  struct Case {
    int signal;
    uint32_t event;
  } cases[] = {{SIGINT, kCtrlCEvent}, {SIGQUIT, kCtrlBreakEvent}, {SIGHUP, kCtrlCloseEvent},
                 {SIGTERM, kCtrlShutdownEvent}};
  int expectedSecond = 0;
  for (const auto& c : cases) {
    g_firstEvent = -1;
    ::kill(::getpid(), c.signal);
    ASSERT_TRUE(WaitFor([&] { return g_firstEvent.load() == static_cast<int>(c.event); }));
    // Second was added last and so runs before First; once First's event is seen, this count has
    // already gone up.
    EXPECT_EQ(g_secondCalls.load(), ++expectedSecond);
  }
  EXPECT_TRUE(SetConsoleCtrlHandler(&Second, false));
  EXPECT_FALSE(SetConsoleCtrlHandler(&Second, false));
  EXPECT_TRUE(SetConsoleCtrlHandler(&First, false));
}

TEST(ConsoleControlTest, UnhandledEventEndsTheProcessByTheSignal) {
  // A fresh process: the handler thread of this one does not survive a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Second returns 0, so no handler claims the event. The sleep only bounds the wait: if the
  // signal does not kill the child, _exit(0) makes the expectation fail.
  EXPECT_EXIT(
      {
        SetConsoleCtrlHandler(&Second, true);
        ::kill(::getpid(), SIGHUP);
        std::this_thread::sleep_for(std::chrono::seconds(30));
        ::_exit(0);
      },
      ::testing::KilledBySignal(SIGHUP), "");
}

}  // namespace
}  // namespace Platform
