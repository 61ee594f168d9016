// Single-instance control between real processes of the test host.
#include "application/tests/module/process_fixture.h"

namespace plugin_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kSingleton[] = R"("application": {"singleton": "true"}, )";

TEST(SingletonProcess, ASecondInstanceActivatesTheFirstAndExits) {
  Install install;
  install.Configure(std::string(kSingleton) + R"("test": {"wait_activation": "true"})");
  const pid_t first = install.Start("first.txt");
  ASSERT_TRUE(install.WaitForOutput("first.txt", "Waiting"));

  const pid_t secondPid = install.Start("second.txt");
  const auto second = install.Wait(secondPid, "second.txt");
  EXPECT_EQ(second.status, 1) << "0x401 seen through an 8-bit exit status";
  EXPECT_THAT(second.out, HasSubstr("Other Instance Already Run, Now Exit"));

  const auto run = install.Wait(first, "first.txt");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(LinesWith(run.out, "Activated").size(), 1u) << run.out;
  EXPECT_THAT(install.Log(), HasSubstr("Other App Run"));
  const auto events = Install::ReadAll(install.PlatformRoot() / "eventlog" / "plughost.log");
  EXPECT_THAT(events, HasSubstr("Other App Already Run,Current PID:" + std::to_string(secondPid) +
                                "\n"));
}

TEST(SingletonProcess, AKilledFirstInstanceDoesNotBlockTheNextStart) {
  Install install;
  install.Configure(std::string(kSingleton) + R"("test": {"wait_activation": "true"})");
  const pid_t first = install.Start("first.txt");
  ASSERT_TRUE(install.WaitForOutput("first.txt", "Waiting"));
  ::kill(first, SIGKILL);
  install.Wait(first, "first.txt");

  install.Configure(kSingleton + std::string(R"("test": {})"));
  const auto next = install.Run();
  EXPECT_EQ(next.status, 0) << next.out;
  EXPECT_THAT(next.out, Not(HasSubstr("Other Instance Already Run")));
}

TEST(SingletonProcess, WithoutTheSwitchInstancesRunSideBySide) {
  Install install;
  install.Configure("");
  const auto a = install.Run();
  const auto b = install.Run();
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(b.status, 0);
}

}  // namespace
}  // namespace plugin_test
