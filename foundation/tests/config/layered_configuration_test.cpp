// Layer order, reads, writes, removal, enumeration and the change relay.
#include "foundation/config/layered_configuration.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/config/memory_configuration.h"
#include "foundation/config/switch_configuration.h"
#include "foundation/exception/framework_exception.h"

namespace Vorlan {
namespace {

using Strings = std::vector<std::string>;

// Stacks small layers in a LayeredConfiguration and checks which one answers a read, takes a write
// or causes a change report. Layers are asked in ascending priority number. A write goes to the
// first writeable layer that holds the key, or to the first writeable one if none does. Tests keep
// their own shared pointer to a layer when they need to look behind the stack or change the layer
// directly. The helper classes stand for layers that fail, list fixed names or refuse listeners.
std::shared_ptr<MemoryConfiguration> Layer(
    const std::vector<std::pair<std::string, std::string>>& entries) {
  auto layer = std::make_shared<MemoryConfiguration>();
  for (const auto& [key, value] : entries) layer->SetRaw(key, value);
  return layer;
}

// A layer whose reads fail and which offers no listeners.
class BrokenLayer : public SwitchConfiguration {
 public:
  BrokenLayer() : SwitchConfiguration("", false) {}
  bool GetRaw(const std::string&, std::string&) const override {
    throw SyntaxException("broken", 1);
  }
  // Single and array reads are separate virtual calls, so both must throw for the test to cover
  // GetString and GetStringArray.
  bool GetRawArray(const std::string&, Strings&) const override {
    throw SyntaxException("broken", 2);
  }
};

// A memory store that lists fixed child names, to show the merge order.
class ListedLayer : public MemoryConfiguration {
 public:
  explicit ListedLayer(Strings names) : names_(std::move(names)) {}
  // Ignores the key and appends without clearing, so the caller's list keeps what earlier layers
  // put there.
  void Enumerate(const std::string&, Strings& out) const override {
    out.insert(out.end(), names_.begin(), names_.end());
  }

 private:
  Strings names_;
};

// A writeable store without listener support.
class PlainStore : public Configuration {
 public:
  bool GetRaw(const std::string& key, std::string& value) const override {
    return store_.GetRaw(key, value);
  }
  void SetRaw(const std::string& key, const std::string& value) override {
    store_.SetRaw(key, value);
  }
  bool GetRawArray(const std::string& key, Strings& values) const override {
    return store_.GetRawArray(key, values);
  }
  void SetRawArray(const std::string& key, const Strings& values) override {
    store_.SetRawArray(key, values);
  }
  void AddRaw(const std::string& key, const std::string& value) override {
    store_.AddRaw(key, value);
  }
  void Enumerate(const std::string& key, Strings& names) const override {
    store_.Enumerate(key, names);
  }
  void RemoveRaw(const std::string& key) override { store_.RemoveRaw(key); }

 private:
  // Held as a member and not inherited, so the store's listener support does not become part of
  // this class.
  MemoryConfiguration store_;
};

TEST(LayeredConfigurationTest, LowerPriorityFirstAndLastAddedFirstAmongEquals) {
  LayeredConfiguration config;
  // "k" is in all three layers and Q wins with -1. "p" is missing from Q, and P and R tie at 0, so
  // R wins as the later addition.
  config.Add(Layer({{"k", "P"}, {"p", "1"}}), "P", false, 0);
  config.Add(Layer({{"k", "Q"}}), "Q", false, -1);
  config.Add(Layer({{"k", "R"}, {"p", "R"}}), "R", false, 0);
  config.AddUnnamed(Layer({{"only", "last"}}), false, 5);
  EXPECT_EQ(config.GetString("k"), "Q");
  EXPECT_EQ(config.GetString("p"), "R");
  EXPECT_EQ(config.GetString("only"), "last");
  EXPECT_FALSE(config.Has("none"));
  EXPECT_THROW(config.GetString("none"), NotFoundException);
}

TEST(LayeredConfigurationTest, FailingLayerIsSkippedOnRead) {
  LayeredConfiguration config;
  // Priority -5 puts the failing layer in front, so each read meets its exception before reaching
  // "mem".
  config.Add(std::make_shared<BrokenLayer>(), "broken", false, -5);
  config.Add(Layer({{"k", "v"}}), "mem", false, 0);
  EXPECT_EQ(config.GetString("k"), "v");
  EXPECT_EQ(config.GetStringArray("k"), (Strings{"v"}));
}

TEST(LayeredConfigurationTest, ReferencesResolveAcrossLayers) {
  LayeredConfiguration config;
  // Layer "a" has no "dir", so the reference resolves only if the lookup goes back through the
  // whole stack.
  config.Add(Layer({{"path", "${dir}/file"}}), "a", false, 0);
  config.Add(Layer({{"dir", "/opt"}}), "b", false, 1);
  EXPECT_EQ(config.GetString("path"), "/opt/file");
}

TEST(LayeredConfigurationTest, WritesGoToTheWriteableLayerHoldingTheKeyElseTheFirst) {
  LayeredConfiguration config;
  auto memory = Layer({});
  auto file = Layer({{"held", "old"}});
  auto readOnly = Layer({{"ro", "x"}});
  // The order is memory, readonly, file. A key held by "file" must therefore get past a writeable
  // layer that comes earlier.
  config.Add(memory, "memory", true, -100);
  config.Add(readOnly, "readonly", false, -50);
  config.Add(file, "file", true, 0);

  config.SetString("held", "new");
  EXPECT_EQ(file->GetString("held"), "new");
  EXPECT_FALSE(memory->Has("held"));

  config.SetString("fresh", "1");
  EXPECT_TRUE(memory->Has("fresh"));
  config.SetStringArray("list", {"a", "b"});
  // Adding follows the same choice of layer as setting: "more" joins "new" in the file layer, and
  // memory gets no copy that would hide both.
  config.AddString("held", "more");
  EXPECT_EQ(file->GetStringArray("held"), (Strings{"new", "more"}));
  EXPECT_EQ(memory->GetStringArray("list"), (Strings{"a", "b"}));
  config.SetString("ro", "y");  // the read-only holder is passed over
  EXPECT_EQ(readOnly->GetString("ro"), "x");
  EXPECT_EQ(memory->GetString("ro"), "y");
}

TEST(LayeredConfigurationTest, NoWriteableLayerRaisesAtItsFixedPlace) {
  LayeredConfiguration config;
  config.Add(Layer({{"a.b", "0"}}), "ro", false, 0);
  struct Case {
    std::function<void()> write;
    const char* text;
  };
  const std::string message = "No writeable configuration object to store the property: a.b";
  const std::string file = "foundation/src/config/layered_configuration:";
  // Each write path has its own number in what(), for example "layered_configuration:175:Not
  // found: " and the message for SetRaw. GetMessage returns the message without that prefix.
  const Case cases[] = {
      {[&] { config.SetRaw("a.b", "1"); }, "175"},
      {[&] { config.SetRawArray("a.b", {"1"}); }, "220"},
      {[&] { config.AddRaw("a.b", "1"); }, "248"},
  };
  for (const auto& c : cases) {
    try {
      c.write();
      // Reached when the write returns normally; without it a silent success would pass the test.
      ADD_FAILURE() << "no exception";
    } catch (const NotFoundException& e) {
      EXPECT_EQ(e.GetMessage(), message);
      EXPECT_EQ(std::string(e.what()), file + c.text + ":Not found: " + message);
    }
  }
  EXPECT_EQ(config.GetString("a.b"), "0");
  // Unlike the three writes, removal without a writeable holder does not throw.
  config.Remove("a.b");  // no writeable holder: nothing happens
  EXPECT_EQ(config.GetString("a.b"), "0");
}

TEST(LayeredConfigurationTest, RemoveLeavesLaterReadOnlyCopiesReadable) {
  LayeredConfiguration config;
  auto writeable = Layer({{"k", "mine"}});
  config.Add(writeable, "w", true, 0);
  config.Add(Layer({{"k", "base"}}), "ro", false, 1);
  config.Remove("k");
  EXPECT_FALSE(writeable->Has("k"));
  // Removal takes the key from the writeable layer, and the copy at priority 1, hidden until now,
  // becomes the answer.
  EXPECT_EQ(config.GetString("k"), "base");
}

TEST(LayeredConfigurationTest, EnumerationMergesLayersInFirstSeenOrder) {
  LayeredConfiguration config;
  config.Add(std::make_shared<ListedLayer>(Strings{"b", "a"}), "first", false, 0);
  config.Add(std::make_shared<ListedLayer>(Strings{"a", "c"}), "second", false, 1);
  // The old content shows that Keys replaces the list it is given, although a layer's Enumerate
  // appends. The second "a" is dropped and "c" goes last.
  Strings names{"stale"};
  config.Keys("s", names);
  EXPECT_EQ(names, (Strings{"b", "a", "c"}));
}

TEST(LayeredConfigurationTest, RelayReportsOnlyChangesReadsCanSee) {
  LayeredConfiguration config;
  auto hiding = Layer({{"hidden", "top"}});
  auto writeable = Layer({{"hidden", "below"}});
  config.Add(hiding, "hiding", false, -1);
  config.Add(writeable, "writeable", true, 0);
  Strings onX;
  Strings all;
  config.AddChangeListener("x", [&](const std::string& key) { onX.push_back(key); });
  config.AddChangeListener("", [&](const std::string& key) { all.push_back(key); });

  config.SetString("x", "1");
  EXPECT_EQ(onX, (Strings{"x"}));
  // "hiding" is read-only, so the write passes it by, yet reads still return "top". As no reader
  // could notice the change, neither listener hears of it.
  config.SetString("hidden", "changed");  // lands in "writeable", which "hiding" covers
  writeable->SetString("direct", "1");    // a change made on the layer itself is relayed
  writeable->Remove("direct");            // removals are not
  EXPECT_EQ(all, (Strings{"x", "direct"}));
}

TEST(LayeredConfigurationTest, ConfigurationAddedTwiceReportsAChangeOnce) {
  LayeredConfiguration config;
  auto twice = Layer({});
  config.Add(twice, "first", true, 0);
  // Both additions share one object, so a separate subscription for each would deliver every
  // change twice.
  config.Add(twice, "again", false, 1);
  Strings all;
  config.AddChangeListener("", [&](const std::string& key) { all.push_back(key); });
  config.SetString("k", "v");
  twice->SetString("direct", "1");
  EXPECT_EQ(all, (Strings{"k", "direct"}));
}

TEST(LayeredConfigurationTest, WriteToLayerWithoutListenersIsReportedOnce) {
  LayeredConfiguration config;
  auto plain = std::make_shared<PlainStore>();
  auto relayed = Layer({{"r", "0"}});
  config.Add(plain, "plain", true, 0);  // accepted though it refuses listeners
  config.Add(relayed, "relayed", true, 1);
  Strings all;
  config.AddChangeListener("", [&](const std::string& key) { all.push_back(key); });
  // No layer holds "k", so it goes to "plain", which cannot announce it, and the layered
  // configuration has to report it itself. "r" is held by "relayed", whose own notice is passed
  // on, so a second report there would list "r" twice.
  config.SetString("k", "v");
  config.SetString("r", "1");
  EXPECT_EQ(all, (Strings{"k", "r"}));
  EXPECT_EQ(plain->GetString("k"), "v");
  plain->Remove("k");  // no relay, no report
  EXPECT_EQ(all.size(), 2u);
}

TEST(LayeredConfigurationTest, LayerOutlivingTheLayeredConfigurationStopsRelaying) {
  auto layer = Layer({});
  int heard = 0;
  {
    LayeredConfiguration config;
    config.Add(layer, "kept", true, 0);
    config.AddChangeListener("", [&](const std::string&) { ++heard; });
    layer->SetString("a", "1");
  }
  // The layer is still alive but the configuration is gone. Its destructor must have detached the
  // relay, or this write would call into a destroyed object; the count stays at 1.
  layer->SetString("a", "2");
  EXPECT_EQ(heard, 1);
}

}  // namespace
}  // namespace Vorlan
