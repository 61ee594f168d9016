/*
 * Registers callbacks in a child process, ends that process in one of three ways, and has the
 * parent judge the exit code and the text left on standard error. std::exit and ExitProcessOrderly
 * must run the callbacks, while std::_Exit must run none. The patterns are anchored at both ends,
 * so a repeated or extra line fails a test too.
 */
#include "application/application/at_exit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace Vorlan {
namespace {

// EXPECT_EXIT matches its pattern against standard error, so the markers must go there.
void Say(const char* text) { std::fprintf(stderr, "%s\n", text); }

class AtExitTest : public ::testing::Test {
 protected:
  // Each case ends a fresh process of its own.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(AtExitTest, CallbacksRunOnceInRegistrationOrderSkippingEmptyOnes) {
  // Joining each thread before the next registration fixes the order, though the callbacks come
  // from different threads.
  EXPECT_EXIT(
      {
        std::thread([] { ___RegisterAtExitImpl___([] { Say("first"); }); }).join();
        ___RegisterAtExitImpl___(std::function<void()>());
        std::thread([] { ___RegisterAtExitImpl___([] { Say("second"); }); }).join();
        ___RegisterAtExitImpl___([] {
          Say("third");
          // Registered while the run goes on: it runs in the same pass.
          ___RegisterAtExitImpl___([] { Say("fourth"); });
        });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^first\nsecond\nthird\nfourth\n$");
}

TEST_F(AtExitTest, AThrowingCallbackDoesNotStopTheOthers) {
  // The thrown int is no std::exception, so a handler for that type alone would let it escape.
  EXPECT_EXIT(
      {
        ___RegisterAtExitImpl___([] { throw 1; });
        ___RegisterAtExitImpl___([] { Say("after"); });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^after\n$");
}

TEST_F(AtExitTest, OrderlyExitRunsCallbacksAndEndsWithTheCode) {
  EXPECT_EXIT(
      {
        ___RegisterAtExitImpl___([] { Say("ran"); });
        ExitProcessOrderly(69);
      },
      ::testing::ExitedWithCode(69), "^ran\n$");
}

TEST_F(AtExitTest, AProcessEndedAbruptlyRunsNone) {
  EXPECT_EXIT(
      {
        ___RegisterAtExitImpl___([] { Say("ran"); });
        std::_Exit(5);
      },
      ::testing::ExitedWithCode(5), "^$");
}

}  // namespace
}  // namespace Vorlan
