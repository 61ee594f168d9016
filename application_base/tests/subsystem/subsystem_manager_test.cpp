/*
 * Runs the manager against probes that record their life-cycle calls in a shared trace, while a
 * log sink collects each line as level and text. Tests build a group through the fixture's Add,
 * take the manager through its steps and compare trace and lines with the exact sequence expected.
 * Probes can refuse, throw in a chosen step or add another subsystem while initialising, which
 * covers walks that are cut short or grow. The last test checks the default name of a class that
 * does not override GetName.
 */
#include "application_base/subsystem/subsystem_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "application_base/log/log_line.h"

namespace Vorlan {

// Named outside an anonymous namespace so the base GetName shows a stable form.
class UnnamedProbeSystem : public Subsystem {
 public:
  bool Initialize(Configuration&) override { return true; }
  void Uninitialize() override {}
};

namespace {

using ::testing::ElementsAre;

std::vector<std::string> g_lines;
void CollectLine(const char*, int, const char*, int level, const char* text) {
  g_lines.push_back(std::to_string(level) + " " + text);
}

// The manager only passes the configuration on; the probes never touch it.
Configuration& NoConfig() {
  static int dummy;
  return reinterpret_cast<Configuration&>(dummy);
}

struct Probe : Subsystem {
  Probe(std::string n, std::vector<std::string>* t, bool accepts = true)
      : name(std::move(n)), trace(t), accept(accepts) {}
  const char* GetName() const override { return name.c_str(); }
  bool Initialize(Configuration&) override {
    // Recorded before the throw, so the trace shows the failing call too.
    trace->push_back("init " + name);
    if (throwIn == "init") throw std::runtime_error("init failed");
    if (onInit) onInit();
    return accept;
  }
  void Uninitialize() override { trace->push_back("uninit " + name); }
  void Start() override { trace->push_back("start " + name); }
  void Stop() override {
    trace->push_back("stop " + name);
    if (throwIn == "stop") throw std::runtime_error("stop failed");
  }
  void AfterModuleInit() override { trace->push_back("after-init " + name); }

  std::string name;
  std::vector<std::string>* trace;
  bool accept;
  std::string throwIn;
  std::function<void()> onInit;
};

class SubsystemManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    SetLogSink(&CollectLine);
  }
  void TearDown() override { SetLogSink(nullptr); }

  std::shared_ptr<Probe> Add(const std::string& name, bool accept = true) {
    auto probe = std::make_shared<Probe>(name, &trace, accept);
    manager.Add(probe);
    // Returned so that a test can set throwIn or onInit after adding but before the walk.
    return probe;
  }

  SubsystemManager manager;
  // Destroyed before manager, being declared after it, so a probe must not write to the trace from
  // its destructor.
  std::vector<std::string> trace;
};

TEST_F(SubsystemManagerTest, RefusingSubsystemIsFoundBeforeInitializeAndDroppedAfter) {
  auto a = Add("A");
  auto b = Add("B", false);
  // The index is still empty, so the list answers; after Initialize it holds A, and B can no
  // longer be found.
  EXPECT_EQ(manager.Find("B"), b);
  manager.Initialize(NoConfig());
  EXPECT_EQ(manager.Find("B"), nullptr);
  EXPECT_EQ(manager.Find("A"), a);
  EXPECT_EQ(manager.GetSubsystems().size(), 1u);
  EXPECT_EQ(manager.GetCosts().count("B"), 0u);
  // Costs are cut to whole milliseconds, so a probe that returns within the first one logs 0ms.
  EXPECT_THAT(g_lines, ElementsAre("1 [A] Initialize Susccess cost 0ms", "1 [B] Initialize Fail"));

  manager.Start();
  manager.Stop();
  EXPECT_THAT(trace, ElementsAre("init A", "init B", "start A", "stop A"));
}

TEST_F(SubsystemManagerTest, AllRefusingLeavesNothingToFind) {
  Add("A", false);
  manager.Initialize(NoConfig());
  // The index stays empty here, so Find goes back to the list, which the refusal has emptied too.
  EXPECT_EQ(manager.Find("A"), nullptr);
  EXPECT_TRUE(manager.GetSubsystems().empty());
}

TEST_F(SubsystemManagerTest, SameNameTwiceWalksBothAndIndexKeepsTheFirst) {
  auto first = Add("Dup");
  auto second = Add("Dup");
  manager.Initialize(NoConfig());
  manager.Start();
  EXPECT_EQ(manager.Find("Dup"), first);
  // Both probes write to the one record under "Dup", although both stay in the list and are
  // started.
  EXPECT_EQ(manager.GetCosts().size(), 1u);
  EXPECT_THAT(trace, ElementsAre("init Dup", "init Dup", "start Dup", "start Dup"));
}

TEST_F(SubsystemManagerTest, StopAndUninitializeWalkBackToFrontLoggingAfterEachCall) {
  Add("A");
  Add("B");
  manager.Initialize(NoConfig());
  // Removes the two Initialize lines, so the check below begins with Start.
  g_lines.clear();
  manager.Start();
  manager.AfterModuleInit();
  manager.Stop();
  manager.Uninitialize();
  EXPECT_THAT(trace, ElementsAre("init A", "init B", "start A", "start B", "after-init A",
                                 "after-init B", "stop B", "stop A", "uninit B", "uninit A"));
  EXPECT_THAT(g_lines, ElementsAre("1 [A] Start cost 0ms", "1 [B] Start cost 0ms", "1 [B] Stop",
                                   "1 [A] Stop", "1 [B] Uninitialize", "1 [A] Uninitialize"));
}

TEST_F(SubsystemManagerTest, ThrowInStopEndsTheWalk) {
  Add("A");
  Add("B")->throwIn = "stop";
  Add("C");
  manager.Initialize(NoConfig());
  trace.clear();
  EXPECT_THROW(manager.Stop(), std::runtime_error);
  // The walk runs C, B, A; the exception from B leaves Stop at once, so A is not reached.
  EXPECT_THAT(trace, ElementsAre("stop C", "stop B"));
}

TEST_F(SubsystemManagerTest, ThrowInInitializeKeepsItListedButUnindexed) {
  Add("A");
  Add("B")->throwIn = "init";
  Add("C");
  EXPECT_THROW(manager.Initialize(NoConfig()), std::runtime_error);
  EXPECT_THAT(trace, ElementsAre("init A", "init B"));
  EXPECT_EQ(manager.GetSubsystems().size(), 3u);
  // B threw before it could be indexed or erased. It is still in the list, but A is already
  // indexed, so only the index is asked and the answer is null.
  EXPECT_EQ(manager.Find("B"), nullptr);
  EXPECT_EQ(manager.GetCosts().count("B"), 0u);
}

TEST_F(SubsystemManagerTest, SubsystemAppendedDuringInitializeIsReached) {
  auto a = Add("A");
  // Appends while A's Initialize is still running; the loop reads the size again afterwards and
  // initialises Late in the same walk.
  a->onInit = [this] { Add("Late"); };
  manager.Initialize(NoConfig());
  EXPECT_THAT(trace, ElementsAre("init A", "init Late"));
  EXPECT_NE(manager.Find("Late"), nullptr);
}

TEST_F(SubsystemManagerTest, ClearReleasesSubsystemsButKeepsCosts) {
  // The returned shared_ptr is a temporary, so from the next statement on only the manager owns
  // the probe; expiry after Clear shows that both list and index let go.
  std::weak_ptr<Probe> weak = Add("A");
  manager.Initialize(NoConfig());
  manager.Clear();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(manager.Find("A"), nullptr);
  EXPECT_EQ(manager.GetCosts().count("A"), 1u);
}

TEST(SubsystemNameTest, BaseNameIsQualifiedClassNameWithoutPrefix) {
  UnnamedProbeSystem probe;
  EXPECT_STREQ(probe.GetName(), "Vorlan::UnnamedProbeSystem");
  // Compares addresses, not text: the second call has to return the same stored string.
  EXPECT_EQ(probe.GetName(), probe.GetName());  // cached once
}

}  // namespace
}  // namespace Vorlan
