// The plug-in side of the interface: one object per library, handed out by the exports.
#include "component/dynamic_subsystem/plugin_exports.h"

#include <gtest/gtest.h>

#include "component/dynamic_subsystem/component_getters.h"

namespace {

// Counts the living probes, so the test can see an object destroyed although it holds only a raw
// pointer to it.
int g_alive = 0;

class Probe : public Vorlan::DynamicSubsystem {
 public:
  explicit Probe(Vorlan::Application* application) : DynamicSubsystem(application) { ++g_alive; }
  ~Probe() override { --g_alive; }
  bool Initialize(Vorlan::Configuration&) override { return true; }
  void Uninitialize() override {}
};

}  // namespace

// Stands outside the unnamed namespace because it defines the library's exported C functions,
// which may exist once per binary.
VORLAN_DYNAMIC_SUBSYSTEM(Probe)

namespace {

// Stand-ins for hosts: the glue only stores and hands back the pointer.
Vorlan::Application* const kFirstHost = reinterpret_cast<Vorlan::Application*>(0x1000);
Vorlan::Application* const kSecondHost = reinterpret_cast<Vorlan::Application*>(0x2000);

TEST(PluginExports, OneObjectPerLibraryUntilUninstantiated) {
  EXPECT_EQ(VorlanApplicationInstance(), nullptr);
  // Asked only while no object is held: with a made-up host behind it, the getter would call
  // GetSubsystem on an invalid pointer.
  EXPECT_EQ(Vorlan::GetLogger(), nullptr) << "no object, no host";

  Vorlan::DynamicSubsystem* first = ___InstantiateVorlanDynamicSubsystem___(kFirstHost);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(___InstantiateVorlanDynamicSubsystem___(kSecondHost), first);
  EXPECT_EQ(first->GetApplication(), kFirstHost) << "a later call ignores its argument";
  EXPECT_EQ(VorlanApplicationInstance(), kFirstHost);
  EXPECT_EQ(g_alive, 1);

  ___UninstantiateVorlanDynamicSubsystem___();
  EXPECT_EQ(g_alive, 0) << "the library's holder was the only owner";
  EXPECT_EQ(VorlanApplicationInstance(), nullptr);
  // A second call finds the holder empty and does nothing.
  ___UninstantiateVorlanDynamicSubsystem___();

  Vorlan::DynamicSubsystem* second = ___InstantiateVorlanDynamicSubsystem___(kSecondHost);
  EXPECT_EQ(second->GetApplication(), kSecondHost);
  EXPECT_EQ(g_alive, 1);
  ___UninstantiateVorlanDynamicSubsystem___();
}

TEST(PluginExports, TheBaseAcceptsAndDeclaresNothing) {
  // Built directly, this probe never enters the library's holder and ends with the test.
  Probe probe(kFirstHost);
  EXPECT_TRUE(probe.Accept());
  EXPECT_TRUE(probe.GetDependencies().empty());
  // Probe does not override GetName, so this is the base's answer, the readable name of the
  // derived type.
  EXPECT_STREQ(probe.GetName(), "(anonymous namespace)::Probe");
}

}  // namespace
