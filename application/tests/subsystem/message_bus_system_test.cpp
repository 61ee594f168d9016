/*
 * Checks how MessageBusSystem forms keys, orders and isolates handlers, reports cost and hands
 * asynchronous publications to a thread pool. In the fixture, handlers made by Record append
 * "tag:value" to a shared trace, so comparing the trace proves both which handlers ran and in what
 * order. Cost reports go through a plain function into a global list that is cleared before each
 * fixture test. The removal test runs outside the fixture on a detached thread, because a deadlock
 * there would otherwise block the whole run. The last test needs an Application and a pool
 * registered with it before it publishes.
 */
#include "application/subsystem/message_bus_system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "application/application/application.h"
#include "application/component/apm.h"
#include "application/subsystem/thread_pool_system.h"
#include "foundation/config/memory_configuration.h"

namespace Vorlan {
namespace {

using ::testing::ElementsAre;

// One cost report, with the texts copied into strings so that nothing depends on how long the
// reporter's pointers stay valid.
struct CostSeen {
  double ms;
  std::string category, name;
};
// Global because the reporter is a bare function pointer and cannot carry a reference to the
// fixture.
std::vector<CostSeen> g_costs;
void RecordCost(const double* ms, const char* category, const char* name) {
  g_costs.push_back({*ms, category, name});
}

class MessageBusTest : public ::testing::Test {
 protected:
  void SetUp() override { g_costs.clear(); }
  // Uninstalls the reporter even when a test ends early on a failed ASSERT, so later tests do not
  // write into g_costs.
  void TearDown() override { SetCostReporter(nullptr); }

  Component::MessageHandler Record(const std::string& tag) {
    // The first argument must hold an int: any_cast throws on another type, and that exception
    // would surface as a handler failure. With tag "pair" and value 1 the entry is "pair:1".
    return [this, tag](any a1, any) { trace.push_back(tag + ":" + std::to_string(any_cast<int>(a1))); };
  }

  MessageBusSystem bus;
  Component::MessageBus& component = bus;  // the interface as users see it
  std::vector<std::string> trace;
};

// An empty subtopic adds no plus sign, so "a" and "" give "a", whereas "0" is ordinary text and
// gives "1+0".
TEST_F(MessageBusTest, KeysJoinTopicAndSubtopic) {
  struct Case {
    std::string topic, subtopic, key;
  } cases[] = {{"1", "10", "1+10"}, {"1", "0", "1+0"}, {"a", "", "a"}, {"-1", "2", "-1+2"}};
  for (const auto& c : cases) EXPECT_EQ(MessageBusSystem::MakeKey(c.topic, c.subtopic), c.key);
  EXPECT_EQ(MessageBusSystem::MakeKey("1"), "1");
}

// Subscribing with 1 and 10 stores the key "1+10", which all three spellings of the publication
// reach. In the three-argument calls the second argument is already the payload, so Publish(1, 4,
// any()) sends 4 to key "1" and not to "1+4".
TEST_F(MessageBusTest, IntegerAndTextFormsOfOneKeyMeet) {
  component.Subscribe(1, 10, Record("pair"));
  component.Subscribe(-1, 2, Record("negative"));
  component.Subscribe("a", "", Record("a"));
  component.Publish("1+10", 1, any());
  component.Publish("1", "10", 2, any());
  component.Publish(1, 10, 3, any());
  component.Publish(1, 4, any());  // key "1": nobody
  component.Publish("-1+2", 5, any());
  component.Publish("a", 6, any());
  EXPECT_THAT(trace, ElementsAre("pair:1", "pair:2", "pair:3", "negative:5", "a:6"));
}

// Ids start at 1 and come from one counter for all keys. Because UnsubscribeAll does not reset it,
// an id kept from before can never remove a newer subscription: the next one here is 3, not 1.
TEST_F(MessageBusTest, IdsCountAcrossKeysAndContinueAfterUnsubscribeAll) {
  EXPECT_EQ(component.Subscribe("x", Record("x")), 1u);
  EXPECT_EQ(component.Subscribe(7, Record("y")), 2u);
  component.UnsubscribeAll();
  EXPECT_EQ(component.Subscribe("x", Record("x")), 3u);
  component.Publish(7, 0, any());
  EXPECT_TRUE(trace.empty());
}

TEST_F(MessageBusTest, UnsubscribeByIdAndByKey) {
  const uint32_t first = component.Subscribe("k", Record("first"));
  component.Subscribe("k", Record("second"));
  component.Subscribe(2, 3, Record("pair"));
  component.Unsubscribe(first);
  // The u suffix gives the argument the unsigned type of the ids that Subscribe returns.
  component.Unsubscribe(999u);  // unknown: no effect
  component.Publish("k", 1, any());
  component.Unsubscribe(2, 3);
  component.Publish(2, 3, 2, any());
  component.Unsubscribe("k");
  component.Publish("k", 3, any());
  EXPECT_THAT(trace, ElementsAre("second:1"));
}

// The dispatch ends at the throwing handler, so "third" never runs, yet the cost of the broken
// dispatch is still recorded once before the exception reaches the caller.
TEST_F(MessageBusTest, HandlerExceptionStopsTheDispatchAndReachesThePublisherAfterTheCost) {
  SetCostReporter(&RecordCost);
  component.Subscribe("k", Record("first"));
  component.Subscribe("k", [](any, any) { throw std::runtime_error("handler failed"); });
  component.Subscribe("k", Record("third"));
  EXPECT_THROW(component.Publish("k", 1, any()), std::runtime_error);
  EXPECT_THAT(trace, ElementsAre("first:1"));
  // ASSERT rather than EXPECT, since the lines below index the list.
  ASSERT_EQ(g_costs.size(), 1u);
  EXPECT_EQ(g_costs[0].category, "MessageBus");
  EXPECT_EQ(g_costs[0].name, "k");
}

// Subscribe accepts an empty std::function; the error appears only when the dispatch calls it, and
// it stops the handlers behind it like any other exception.
TEST_F(MessageBusTest, EmptyHandlerRaisesBadFunctionCall) {
  component.Subscribe("k", Component::MessageHandler());
  component.Subscribe("k", Record("behind"));
  EXPECT_THROW(component.Publish("k", 1, any()), std::bad_function_call);
  EXPECT_TRUE(trace.empty());
}

TEST_F(MessageBusTest, CostIsReportedInWholeMillisecondsAlsoWithoutSubscribers) {
  SetCostReporter(&RecordCost);
  component.Publish("nobody", any(), any());
  component.Subscribe("slow", [](any, any) { std::this_thread::sleep_for(std::chrono::milliseconds(3)); });
  component.Publish("slow", any(), any());
  ASSERT_EQ(g_costs.size(), 2u);
  EXPECT_EQ(g_costs[0].ms, 0.0);
  EXPECT_EQ(g_costs[0].name, "nobody");
  EXPECT_GE(g_costs[1].ms, 3.0);
  // The round trip through int64_t drops a fraction: 3.7 would come back as 3 and fail, 3.0 stays
  // equal.
  EXPECT_EQ(g_costs[1].ms, static_cast<double>(static_cast<int64_t>(g_costs[1].ms)));
}

// The first publication works on a copy of the list {self, behind}. While it runs, self removes
// both and adds a new handler, so the second publication finds only "added".
TEST_F(MessageBusTest, HandlersMayChangeSubscriptionsAndPublishDuringADispatch) {
  // Declared ahead of the handler and captured by reference, because the ids are known only after
  // Subscribe has returned; a copy would still be 0.
  uint32_t selfId = 0;
  uint32_t behindId = 0;
  selfId = component.Subscribe("k", [&](any, any) {
    trace.push_back("self");
    component.Unsubscribe(selfId);
    component.Unsubscribe(behindId);
    component.Subscribe("k", Record("added"));
    component.Publish("nested", 9, any());  // dispatched at once, no deadlock
  });
  behindId = component.Subscribe("k", Record("behind"));
  component.Subscribe("nested", Record("nested"));
  component.Publish("k", 1, any());
  component.Publish("k", 2, any());
  // The removed handler behind still runs in the dispatch that copied it, never again; the one
  // added during the dispatch runs from the next publication on.
  EXPECT_THAT(trace, ElementsAre("self", "nested:9", "behind:1", "added:2"));
}

// A handler may hold the last reference to its service, whose destructor unsubscribes its other
// handlers: removing the handler must not run that destructor under the bus's lock.
TEST(MessageBusRemovalTest, ARemovedHandlersStateIsReleasedOutsideTheLock) {
  // Stands for a service with two handlers: one owns it, the other is removed by its destructor.
  // That destructor calls back into the bus, which would block forever if the bus still held a
  // non-recursive lock.
  struct Service {
    MessageBusSystem* bus;
    uint32_t otherId;
    ~Service() { bus->Unsubscribe(otherId); }
  };
  // Each way of removing a handler has its own path through the bus, so each must drop the
  // handler's state outside the lock.
  const std::vector<std::pair<const char*, std::function<void(MessageBusSystem&, uint32_t)>>>
      removals = {
          {"by id", [](MessageBusSystem& bus, uint32_t id) { bus.Unsubscribe(id); }},
          {"by key", [](MessageBusSystem& bus, uint32_t) { bus.Unsubscribe("svc", "1"); }},
          {"all", [](MessageBusSystem& bus, uint32_t) { bus.UnsubscribeAll(); }},
          {"stop", [](MessageBusSystem& bus, uint32_t) { bus.Stop(); }},
      };
  for (const auto& removal : removals) {
    SCOPED_TRACE(removal.first);
    auto* bus = new MessageBusSystem;  // left behind if the removal hangs
    auto service = std::make_shared<Service>();
    service->bus = bus;
    service->otherId = bus->Subscribe("svc", "2", [](any, any) {});
    // The captured shared_ptr makes this handler an owner of the service, which closes the chain
    // from removal to destructor.
    const uint32_t id = bus->Subscribe("svc", "1", [service](any, any) {});
    service.reset();  // the handler keeps the service alive
    // Shared with the thread, so the promise outlives this function if the removal finishes only
    // after the wait has given up.
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> done = finished->get_future();
    std::thread([remove = removal.second, finished, bus, id] {
      remove(*bus, id);
      finished->set_value();
    }).detach();  // a hung removal must not hang the test as well
    // On a timeout this leaves the test before the delete below, as the detached thread may still
    // be using the bus.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Shows that the bus still takes subscriptions and delivers after the removal.
    int calls = 0;
    bus->Subscribe("svc", "2", [&calls](any, any) { ++calls; });
    bus->Publish("svc", "2", any(), any());
    EXPECT_EQ(calls, 1);  // only the new one: the service removed its own
    delete bus;
  }
}

// The any arguments are copied for each handler, so overwriting a1 stays local and "last" still
// sees 1. Copying an any that holds a shared_ptr copies just the pointer, so three handlers raise
// the one shared int from 0 to 3.
TEST_F(MessageBusTest, EveryHandlerGetsItsOwnCopyWhileResultObjectsAreShared) {
  auto result = std::make_shared<int>(0);
  for (int i = 0; i < 3; ++i) {
    component.Subscribe("k", [](any a1, any a2) {
      a1 = 100;  // changes only this handler's copy
      ++*any_cast<std::shared_ptr<int>>(a2);
    });
  }
  component.Subscribe("k", Record("last"));
  component.Publish("k", 1, result);
  EXPECT_EQ(*result, 3);
  EXPECT_THAT(trace, ElementsAre("last:1"));
}

// Stop empties the subscription list but sets no closed state: "before" gets nothing, and a
// handler added afterwards is served normally.
TEST_F(MessageBusTest, StopRemovesEverySubscriptionButTheBusStaysUsable) {
  component.Subscribe("k", Record("before"));
  bus.Stop();
  component.Publish("k", 1, any());
  component.Subscribe("k", Record("after"));
  component.Publish("k", 2, any());
  EXPECT_THAT(trace, ElementsAre("after:2"));
}

// The trace is read without any waiting, so the publications must have been delivered before
// PublishAsync returned.
TEST_F(MessageBusTest, AsyncPublicationWithoutAnyThreadPoolIsDeliveredAndExceptionsDropped) {
  // No application exists here, so no pool can be found: nothing is lost and nothing crashes.
  component.Subscribe(3, 1, [](any, any) { throw std::runtime_error("dropped"); });
  component.Subscribe(3, 2, Record("async"));
  EXPECT_NO_THROW(component.PublishAsync(3, 1, 1, any()));
  component.PublishAsync(3, 2, 2, any());
  component.PublishAsync("3+2", 3, any());
  EXPECT_THAT(trace, ElementsAre("async:2", "async:3"));
}

// Holds the only worker at a gate, publishes, subscribes, and only then opens the gate. The
// handler can receive the payload only if the bus looks up subscribers when the worker runs the
// task, not at the time of the call.
TEST_F(MessageBusTest, AsyncPublicationTakesItsHandlersWhenAPoolWorkerRunsIt) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "message_bus.XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  ::setenv("VORLAN_PLATFORM_ROOT", (root / "platform").c_str(), 1);
  {
    Application app;  // the bus finds the pool through the global application
    auto pool = std::make_shared<ThreadPoolSystem>();
    app.AddInternalSubsystem(pool);
    MemoryConfiguration config;
    config.SetBool("threadpool.expansion", false);  // one worker, so the gate holds everything
    ASSERT_TRUE(pool->Initialize(config));

    // Two signals in opposite directions: blocked tells the test that the worker is occupied, gate
    // lets the worker go on.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::promise<void> blocked;
    pool->Execute([&blocked, opened] {
      blocked.set_value();
      opened.wait();
    });
    // Without this wait the publication could run before the late subscription exists.
    ASSERT_EQ(blocked.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

    std::mutex mutex;
    std::condition_variable seen;
    std::vector<std::string> received;
    std::thread::id handlerThread;
    {
      // The inner scope destroys the string while the publication is still queued, so the bus must
      // hold its own copy of the key.
      std::string topic = "late";  // gone before the worker runs the publication
      component.PublishAsync(topic, std::string("payload"), any());
    }
    component.Subscribe("late", [&](any a1, any) {
      std::lock_guard<std::mutex> lock(mutex);
      received.push_back(any_cast<std::string>(a1));
      handlerThread = std::this_thread::get_id();
      seen.notify_all();
    });
    gate.set_value();

    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers both a spurious wakeup and a handler that notified before this wait
    // began.
    ASSERT_TRUE(seen.wait_for(lock, std::chrono::seconds(30), [&] { return !received.empty(); }));
    EXPECT_THAT(received, ElementsAre("payload"));
    // A different thread id proves that the pool delivered the message, not the publisher's own
    // thread.
    EXPECT_NE(handlerThread, std::this_thread::get_id());
    lock.unlock();
    pool->Stop();
    pool->Uninitialize();
  }
  ::unsetenv("VORLAN_PLATFORM_ROOT");
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace
}  // namespace Vorlan
