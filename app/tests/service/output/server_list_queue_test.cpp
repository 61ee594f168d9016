// The order of the server checks and of the start that waits for them: every list is checked,
// once and in the order it came, and a start that waits runs after the last of them, unless a
// stop dropped it. Drain runs on the test's thread; what the service's threads would do in
// between is done from inside the checks and the start.
#include "service/output/server_list_queue.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

StreamStartParam List(const std::string& name) {
  StreamStartParam list;
  list.liveId = name;
  return list;
}

struct Checks {
  ServerListQueue queue;
  std::vector<std::string> done;  // "A" for the check of list A, "start" for a start taken
  std::function<void(const std::string&)> duringCheck;  // runs inside each check
  std::function<void()> beforeTake;                     // runs inside the start, before it is taken

  void Drain() {
    queue.Drain(
        [this](const StreamStartParam& list) {
          done.push_back(list.liveId);
          if (duringCheck) duringCheck(list.liveId);
        },
        [this] {
          if (auto hook = std::exchange(beforeTake, nullptr)) hook();
          if (queue.TakeStart()) done.push_back("start");
        });
  }
};

TEST(ServerListQueueTest, EveryListIsCheckedInOrderAndAWaitingStartFollowsTheLast) {
  struct Case {
    const char* name;
    std::function<void(Checks&)> script;
    std::vector<std::string> done;
  };
  const Case cases[] = {
      {"a start during a check follows it",
       [](Checks& r) {
         ASSERT_TRUE(r.queue.Add(List("A")));
         EXPECT_TRUE(r.queue.BeginStart());
         r.Drain();
       },
       {"A", "start"}},
      {"lists that come during a check are each checked, the start after the last",
       [](Checks& r) {
         ASSERT_TRUE(r.queue.Add(List("A")));
         r.duringCheck = [&r](const std::string& list) {
           if (list != "A") return;
           EXPECT_FALSE(r.queue.Add(List("B"))) << "a second thread for the checks";
           EXPECT_TRUE(r.queue.BeginStart());
           EXPECT_FALSE(r.queue.Add(List("C")));
         };
         r.Drain();
       },
       {"A", "B", "C", "start"}},
      {"a list that comes as the waiting start is taken goes first",
       [](Checks& r) {
         ASSERT_TRUE(r.queue.Add(List("A")));
         EXPECT_TRUE(r.queue.BeginStart());
         r.beforeTake = [&r] { EXPECT_FALSE(r.queue.Add(List("B"))); };
         r.Drain();
       },
       {"A", "B", "start"}},
      {"a stop drops the waiting start",
       [](Checks& r) {
         ASSERT_TRUE(r.queue.Add(List("A")));
         EXPECT_TRUE(r.queue.BeginStart());
         r.queue.CancelStart();
         r.Drain();
       },
       {"A"}},
      {"a start with nothing to wait for runs at once; a list during it waits for its end",
       [](Checks& r) {
         EXPECT_FALSE(r.queue.BeginStart());
         EXPECT_FALSE(r.queue.Add(List("A"))) << "a check during the start";
         ASSERT_TRUE(r.queue.EndStart());
         r.Drain();
         EXPECT_FALSE(r.queue.BeginStart()) << "nothing left to wait for";
         EXPECT_FALSE(r.queue.EndStart());
       },
       {"A"}},
      {"a flood keeps the newest lists",
       [](Checks& r) {
         ASSERT_TRUE(r.queue.Add(List("0")));
         for (int i = 1; i < 10; ++i) EXPECT_FALSE(r.queue.Add(List(std::to_string(i))));
         r.Drain();
       },
       {"2", "3", "4", "5", "6", "7", "8", "9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Checks run;
    c.script(run);
    EXPECT_EQ(run.done, c.done);
    EXPECT_TRUE(run.queue.Add(List("next"))) << "the queue is left draining";
  }
}

}  // namespace
