// The memory store: flat entries, subtree removal, enumeration order and change listeners.
#include "foundation/config/memory_configuration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/config/change_listener_registry.h"

namespace Vorlan {
namespace {

using Strings = std::vector<std::string>;

// Records every notification heard under the empty key and under "a".
class MemoryConfigurationTest : public ::testing::Test {
 protected:
  // Both recorders are in place before a test writes anything. They also use up two listener ids,
  // so the test on ids builds its own configuration.
  void SetUp() override {
    config_.AddChangeListener("", [this](const std::string& key) { all_.push_back(key); });
    config_.AddChangeListener("a", [this](const std::string& key) { onA_.push_back(key); });
  }
  // Seeding notifies like any other write, so both logs are emptied at the end and later
  // expectations count only the test's own calls. Entries already in the store stay.
  void Seed(const Strings& keys) {
    for (const auto& key : keys) config_.MemoryConfiguration::SetRaw(key, "v");
    all_.clear();
    onA_.clear();
  }
  // Starts from an empty list because Enumerate appends to what it is given.
  Strings Names(const std::string& key) {
    Strings names;
    config_.Enumerate(key, names);
    return names;
  }

  MemoryConfiguration config_;
  Strings all_;
  Strings onA_;
};

TEST_F(MemoryConfigurationTest, WritesNotifyOnlyWhenTheListChanged) {
  // A write compares the key's list before and after. Writing "1" twice leaves {"1"}, so the
  // second call is silent, while "2" changes the list and is heard.
  config_.SetRaw("a", "1");
  config_.SetRaw("a", "1");
  EXPECT_EQ(all_, (Strings{"a"}));
  config_.SetRaw("a", "2");
  EXPECT_EQ(all_, (Strings{"a", "a"}));
  EXPECT_EQ(onA_, (Strings{"a", "a"}));

  // An empty array makes a key that exists without a value. Has and GetRawArray succeed, the
  // latter emptying its output, while GetRaw finds no first value, returns false and leaves its
  // output alone.
  config_.SetRawArray("e", {});
  EXPECT_EQ(all_.size(), 2u);  // created, but nothing changed
  EXPECT_TRUE(config_.Has("e"));
  std::string value = "untouched";
  EXPECT_FALSE(config_.GetRaw("e", value));
  EXPECT_EQ(value, "untouched");
  Strings values{"x"};
  EXPECT_TRUE(config_.GetRawArray("e", values));
  EXPECT_TRUE(values.empty());

  // Each add lengthens the list and so notifies. A scalar read of a list gives its first element,
  // here "p".
  config_.AddRaw("n", "p");
  config_.AddRaw("n", "q");
  ASSERT_TRUE(config_.GetRawArray("n", values));
  EXPECT_EQ(values, (Strings{"p", "q"}));
  ASSERT_TRUE(config_.GetRaw("n", value));
  EXPECT_EQ(value, "p");
  EXPECT_EQ(all_, (Strings{"a", "a", "n", "n"}));
  EXPECT_EQ(onA_.size(), 2u);  // "a" hears only "a"
}

TEST_F(MemoryConfigurationTest, RemoveTakesTheKeyAndEverythingBelowAndAlwaysNotifies) {
  // Three of the six keys go: "a.b", "a.b.c" and "a.b.c.d". The other two that start with the text
  // "a.b" are not below it, since the next character is not a dot. "a.b-c" even sorts between
  // "a.b" and "a.b.c", so a removal that stopped at the first key outside the subtree would leave
  // children behind.
  Seed({"a", "a.b", "a.b.c", "a.b.c.d", "a.bc", "a.b-c"});
  config_.RemoveRaw("a.b");
  EXPECT_EQ(config_.Snapshot().size(), 3u);
  EXPECT_TRUE(config_.Has("a"));
  EXPECT_TRUE(config_.Has("a.bc"));
  EXPECT_TRUE(config_.Has("a.b-c"));
  // A removal is announced once, with the key asked for, even if nothing was stored there. The
  // removed descendants are not announced one by one.
  config_.RemoveRaw("nothing.here");
  EXPECT_EQ(all_, (Strings{"a.b", "nothing.here"}));

  config_.RemoveRaw("");
  EXPECT_TRUE(config_.Snapshot().empty());
  EXPECT_EQ(all_, (Strings{"a.b", "nothing.here", "", ""}));  // the empty key is heard twice
}

TEST_F(MemoryConfigurationTest, EnumerateGivesDistinctNextSegmentsInKeyOrder) {
  // "a.x.1" and "a.x.2" give "x" once, "a" itself adds nothing below "a", and "ab.z" belongs to
  // another first segment.
  Seed({"a", "a.x.1", "a.x.2", "a.y", "ab.z"});
  EXPECT_EQ(Names("a"), (Strings{"x", "y"}));
  EXPECT_EQ(Names(""), (Strings{"a", "ab"}));
  EXPECT_EQ(Names("a.x"), (Strings{"1", "2"}));
  EXPECT_TRUE(Names("missing").empty());

  // Needed because Seed only adds to the store.
  config_.Clear();
  Seed({"a-x", "a.b"});
  // The order follows whole keys, not the names returned: "a-x" comes before "a.b", although "a"
  // alone would sort before "a-x".
  EXPECT_EQ(Names(""), (Strings{"a-x", "a"}));  // "-" sorts before "."

  Strings out{"keep"};
  config_.Enumerate("a", out);  // appends; does not empty
  EXPECT_EQ(out, (Strings{"keep", "b"}));
}

TEST_F(MemoryConfigurationTest, ClearRemovesEverythingSilently) {
  Seed({"a", "b.c"});
  // Empties the store like RemoveRaw(""), but without telling any listener.
  config_.Clear();
  EXPECT_TRUE(config_.Snapshot().empty());
  EXPECT_TRUE(all_.empty());
}

TEST_F(MemoryConfigurationTest, ListenerIdsCountUpAndRemovalIsSelective) {
  MemoryConfiguration config;
  int heard = 0;
  EXPECT_EQ(config.AddChangeListener("k", [&](const std::string&) { ++heard; }), 1);
  EXPECT_EQ(config.AddChangeListener("k", [&](const std::string&) { heard += 10; }), 2);
  config.RemoveChangeListener(99);  // never given: no effect
  config.SetRaw("k", "1");
  // Both listeners ran: 1 + 10. After id 1 is removed the next write adds only 10, giving 21.
  EXPECT_EQ(heard, 11);
  config.RemoveChangeListener(1);
  config.SetRaw("k", "2");
  EXPECT_EQ(heard, 21);
  config.RemoveAllChangeListeners();
  // Ids are not reused after all listeners are gone, so an old id cannot remove a newer listener.
  EXPECT_EQ(config.AddChangeListener("k", [&](const std::string&) { heard += 100; }), 3);
  config.AddChangeListener("other", [&](const std::string&) { heard += 1000; });
  config.RemoveChangeListeners("k");
  config.SetRaw("k", "3");
  config.SetRaw("other", "x");
  // Removal by key took the listener that adds 100, so only "other" is heard: 21 + 1000.
  EXPECT_EQ(heard, 1021);
}

TEST_F(MemoryConfigurationTest, FailingListenerDoesNotStopTheNextAndTheWriteStays) {
  MemoryConfiguration config;
  bool second = false;
  config.AddChangeListener("k", [](const std::string&) { throw std::runtime_error("boom"); });
  config.AddChangeListener("k", [&](const std::string&) { second = true; });
  config.AddChangeListener("k", ChangeListener());  // no target: skipped
  // The exception must not come out of this call, and the value is kept although a listener
  // failed.
  config.SetRaw("k", "1");
  EXPECT_TRUE(second);
  EXPECT_EQ(config.GetString("k"), "1");
}

TEST_F(MemoryConfigurationTest, ListenerMayWriteTheSameConfiguration) {
  MemoryConfiguration config;
  Strings order;
  // The inner write notifies before it returns, so "heard b" comes before "wrote b". The test for
  // "a" ends the recursion, and a non-recursive lock held while listeners run would deadlock here.
  config.AddChangeListener("", [&](const std::string& key) {
    order.push_back("heard " + key);
    if (key == "a") {
      config.SetRaw("b", config.GetString("a") + "!");
      order.push_back("wrote b");
    }
  });
  config.SetRaw("a", "1");
  EXPECT_EQ(order, (Strings{"heard a", "heard b", "wrote b"}));
  EXPECT_EQ(config.GetString("b"), "1!");
}

TEST_F(MemoryConfigurationTest, ConcurrentWritersAndReadersKeepTheStoreWhole) {
  MemoryConfiguration config;
  // Atomic because listeners run on the writing threads.
  std::atomic<int> heard{0};
  config.AddChangeListener("", [&](const std::string&) { ++heard; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, since the loop changes it while threads run.
    threads.emplace_back([&config, t] {
      for (int i = 0; i < 500; ++i) {
        config.AddRaw("list", std::to_string(t));
        config.SetRaw("t" + std::to_string(t), std::to_string(i));
        Strings names;
        config.Enumerate("", names);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(config.GetStringArray("list").size(), 2000u);
  // Two changing writes per round: 4 threads x 500 rounds x 2. Each SetRaw counts because the
  // round number differs from the stored one.
  EXPECT_EQ(heard.load(), 4000);
  // Each of these keys has a single writer, so its last round, 499, must remain.
  for (int t = 0; t < 4; ++t) EXPECT_EQ(config.GetInt("t" + std::to_string(t)), 499);
}

TEST(ChangeListenerRegistryTest, ListenerRemovedDuringNotifyMayStillRunOnceAddedDoesNot) {
  ChangeListenerRegistry registry;
  Strings calls;
  // Captured by reference because the id is known only after the second Add, yet the first
  // listener needs it.
  int second = 0;
  registry.Add("k", [&](const std::string&) {
    calls.push_back("first");
    registry.Remove(second);
    registry.Add("k", [&](const std::string&) { calls.push_back("late"); });
  });
  second = registry.Add("k", [&](const std::string&) { calls.push_back("second"); });
  // The listeners to call are settled when Notify starts, so "second" still runs after its removal
  // and "late" has to wait.
  registry.Notify("k", "k");
  EXPECT_EQ(calls, (Strings{"first", "second"}));
  calls.clear();
  // The first argument selects the listeners and the second is the key passed to them. This round
  // adds another "late", which again is not called yet, so the word appears once.
  registry.Notify("k", "changed");
  EXPECT_EQ(calls, (Strings{"first", "late"}));
}

}  // namespace
}  // namespace Vorlan
