// The host's self-registration for RPC discovery, seen in the registry store after a run.
#include <cstdlib>

#include "application/tests/process_fixture.h"
#include "foundation/system/win_registry.h"

namespace process_test {
namespace {

TEST(RpcProcess, TheHostRegistersItsPathUnderBothHives) {
  HostInstallation install;
  install.Configure("");
  const auto run = install.Run();
  ASSERT_EQ(run.exitCode, 0) << run.output;
  ::setenv("VORLAN_PLATFORM_ROOT", install.PlatformRoot().c_str(), 1);
  ::setenv("HOME", (install.Root() / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (install.Root() / "home" / ".config").c_str(), 1);
  const std::string path = (install.Root() / kHostName).string();
  for (const char* root : {"HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE"}) {
    Vorlan::WinRegistry key(std::string(root) + "\\Software\\Vorlan\\Rpc\\");
    EXPECT_EQ(key.GetString(kHostName), path) << root;
  }
}

}  // namespace
}  // namespace process_test
