// The run-mode switch and the prefix view.
#include "foundation/config/switch_configuration.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/config/configuration_view.h"
#include "foundation/config/memory_configuration.h"
#include "foundation/exception/framework_exception.h"

namespace Vorlan {
namespace {

using Strings = std::vector<std::string>;

// Writes the pairs in order, so a key given twice keeps its last value.
std::shared_ptr<MemoryConfiguration> Store(
    const std::vector<std::pair<std::string, std::string>>& entries) {
  auto store = std::make_shared<MemoryConfiguration>();
  for (const auto& [key, value] : entries) store->SetRaw(key, value);
  return store;
}

// Release (""), "dev" and "test" configurations, as the run-mode layer holds them.
class SwitchConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "both" has a different value in two stores, so the value read tells which one answered.
    // "device.x" is there because its text contains the name "dev".
    release_ = Store({{"both", "release"}, {"release.only", "r"}});
    dev_ = Store({{"both", "dev"}, {"dev.only", "d"}, {"device.x", "from dev"}});
    test_ = Store({{"test.only", "t"}});
  }
  // The first constructor argument names the default configuration, and the second turns on the
  // search for a configuration name inside the key.
  SwitchConfiguration Make(bool match, const std::string& current) {
    SwitchConfiguration config("", match);
    config.Add(release_, "");
    config.Add(dev_, "dev");
    config.Add(test_, "test");
    config.Switch(current);
    return config;
  }
  // Held here as well as in the switch, so a test can look into a store directly.
  std::shared_ptr<MemoryConfiguration> release_, dev_, test_;
};

TEST_F(SwitchConfigurationTest, ReadsChooseCurrentThenNameInKeyThenDefault) {
  struct Case {
    bool match;
    const char* current;
    const char* key;
    const char* expected;  // nullptr: not found
  };
  // With matching on, a name that occurs in the key is not enough: the configuration must also
  // hold the key. For "prod" and "dev.only" the empty name occurs too, but release lacks the key,
  // so the dev store answers "d".
  const Case cases[] = {
      {true, "dev", "both", "dev"},
      {true, "dev", "release.only", "r"},  // the empty name occurs in every key
      {true, "dev", "nowhere", nullptr},
      {true, "prod", "both", "release"},  // nothing under "prod": matching, then default
      {true, "prod", "dev.only", "d"},
      {true, "test", "device.x", "from dev"},  // "dev" occurs in "device.x"
      {false, "test", "device.x", nullptr},    // matching off: current, then default only
      {false, "dev", "release.only", "r"},
      {false, "test", "test.only", "t"},
      {false, "prod", "dev.only", nullptr},
  };
  for (const auto& c : cases) {
    SwitchConfiguration config = Make(c.match, c.current);
    std::string value;
    const bool found = config.GetRaw(c.key, value);
    EXPECT_EQ(found, c.expected != nullptr) << c.current << " " << c.key;
    // The second condition keeps a null expected text out of the string comparison when a read
    // succeeds unexpectedly.
    if (found && c.expected) {
      EXPECT_EQ(value, c.expected) << c.current << " " << c.key;
    }
  }
  SwitchConfiguration config = Make(true, "dev");
  EXPECT_THROW(config.GetString("nowhere"), NotFoundException);
  // Enumeration chooses by the parent key itself, which no configuration holds: the default.
  Strings names;
  // Release holds "release.only" but not "release" itself, so this list comes through the default.
  config.Keys("release", names);
  EXPECT_EQ(names, (Strings{"only"}));
  // Although "dev" is current and holds "dev.only", the key "dev" is not held, so release is asked
  // and has nothing below it. Keys replaces the earlier "only" instead of appending.
  config.Keys("dev", names);
  EXPECT_TRUE(names.empty());
}

TEST_F(SwitchConfigurationTest, NoDefaultRegisteredReadsNothing) {
  // The default name has no configuration behind it and nothing has been switched to, so "both" is
  // not found although the dev store holds it.
  SwitchConfiguration config("missing", false);
  config.Add(dev_, "dev");
  std::string value;
  EXPECT_FALSE(config.GetRaw("both", value));
  Strings names;
  config.Keys(names);
  EXPECT_TRUE(names.empty());
  config.Switch("dev");
  EXPECT_EQ(config.GetString("both"), "dev");
}

TEST_F(SwitchConfigurationTest, FirstRegistrationOfANameStays) {
  SwitchConfiguration config("", true);
  config.Add(dev_, "dev");
  // Ignored because the name is taken. It is not kept in reserve either: after the removal below,
  // the name has no configuration.
  config.Add(test_, "dev");
  EXPECT_EQ(config.Get("dev"), dev_);
  config.RemoveConfiguration("dev");
  EXPECT_EQ(config.Get("dev"), nullptr);
  // Removing an unknown name has no effect and does not throw.
  config.RemoveConfiguration("never");
}

TEST_F(SwitchConfigurationTest, WritesAreRefusedAtTheirFixedPlaces) {
  SwitchConfiguration config = Make(true, "dev");
  // The exception text begins with this path and a number from the table, so both must agree with
  // what the refusing methods pass to the exception.
  const std::string file = "foundation/src/config/switch_configuration:";
  struct Case {
    std::function<void()> write;
    const char* line;
  };
  const Case cases[] = {
      {[&] { config.SetString("a", "1"); }, "62"},
      {[&] { config.SetStringArray("a", {"1"}); }, "91"},
      {[&] { config.AddString("a", "1"); }, "95"},
      {[&] { config.Remove("a"); }, "123"},
  };
  for (const auto& c : cases) {
    try {
      c.write();
      ADD_FAILURE() << "no exception";
    } catch (const NotImplementedException& e) {
      // GetMessage gives the message alone, while what() puts file, number and kind before it. The
      // kind's text ends in a space, hence "Not implemented : ".
      EXPECT_EQ(e.GetMessage(), "SwitchConfiguration Mustn't Modify: a");
      EXPECT_EQ(std::string(e.what()),
                file + c.line + ":Not implemented : SwitchConfiguration Mustn't Modify: a");
    }
  }
  // "dev" is the current configuration, so this shows that no write reached it before the
  // exception.
  EXPECT_FALSE(dev_->Has("a"));
}

TEST_F(SwitchConfigurationTest, ListenerOperationsAreNotImplemented) {
  SwitchConfiguration config = Make(true, "dev");
  MemoryConfiguration target;
  ConfigurationView view("p", target);
  // Calls both through the common base, so the same four refusals are checked for each. The view
  // refuses even though its target supports listeners.
  for (Configuration* c :
       {static_cast<Configuration*>(&config), static_cast<Configuration*>(&view)}) {
    EXPECT_THROW(c->AddChangeListener("", [](const std::string&) {}), NotImplementedException);
    EXPECT_THROW(c->RemoveChangeListener(1), NotImplementedException);
    EXPECT_THROW(c->RemoveAllChangeListeners(), NotImplementedException);
    EXPECT_THROW(c->RemoveChangeListeners("k"), NotImplementedException);
  }
}

TEST(ConfigurationViewTest, OnlyScalarReadsFallBackToTheUnprefixedKey) {
  MemoryConfiguration target;
  target.SetString("p.x", "1");
  target.SetString("x", "2");
  // The view reads its target at each call rather than a copy, so the removal below shows at once.
  ConfigurationView view("p", target);
  EXPECT_EQ(view.GetString("x"), "1");

  target.Remove("p.x");
  // With "p.x" gone, the scalar read falls back to the target's plain "x".
  EXPECT_EQ(view.GetString("x"), "2");
  EXPECT_EQ(view.GetInt("x"), 2);
  // Has and array reads look only at "p.x". A false Has therefore does not mean that GetString
  // will fail.
  EXPECT_FALSE(view.Has("x"));
  EXPECT_TRUE(view.GetStringArray("x").empty());
}

TEST(ConfigurationViewTest, KeysAndWritesUseThePrefixedKey) {
  MemoryConfiguration target;
  target.SetString("p.a.b", "1");
  target.SetString("p.c", "1");
  target.SetString("q", "1");
  ConfigurationView view("p", target);
  Strings names;
  view.Keys(names);
  // "a" is listed although "p.a" has no value of its own, and "q" is outside the prefix.
  EXPECT_EQ(names, (Strings{"a", "c"}));
  view.Keys("a", names);
  EXPECT_EQ(names, (Strings{"b"}));

  view.SetString("y", "3");
  view.AddString("y", "4");
  EXPECT_EQ(target.GetStringArray("p.y"), (Strings{"3", "4"}));
  // Becomes a removal of "p.a" in the target, which takes "p.a.b" with it.
  view.Remove("a");
  EXPECT_FALSE(target.Has("p.a.b"));

  // An empty prefix leaves keys as they are, without a leading dot.
  ConfigurationView whole("", target);
  EXPECT_EQ(whole.GetString("q"), "1");
  std::string value;
  EXPECT_TRUE(view.GetRaw("", value) == target.GetRaw("p", value));
}

}  // namespace
}  // namespace Vorlan
