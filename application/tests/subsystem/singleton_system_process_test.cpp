// Single-instance control between real processes of the test host.
#include "application/tests/process_fixture.h"

namespace process_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Ends with a comma, so the caller must append another member, such as "test", to get valid JSON.
constexpr char kSingleton[] = R"("application": {"singleton": "true"}, )";

TEST(SingletonProcess, ASecondInstanceActivatesTheFirstAndExits) {
  HostInstallation install;
  install.Configure(std::string(kSingleton) + R"("test": {"wait_activation": "true"})");
  const pid_t first = install.Start({}, "first.txt");
  // The second instance may start only once the first is waiting; otherwise the two could race for
  // the role of first instance.
  ASSERT_TRUE(install.WaitForOutput("Waiting", "first.txt"));

  const pid_t secondPid = install.Start({}, "second.txt");
  const auto second = install.Wait(secondPid, "second.txt");
  EXPECT_EQ(second.exitCode, 1) << "0x401 seen through an 8-bit exit status";
  EXPECT_THAT(second.output, HasSubstr("Other Instance Already Run, Now Exit"));

  // The first instance ends by itself once activated, so this wait also shows that the signal
  // arrived.
  const auto run = install.Wait(first, "first.txt");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(LinesWith(run.output, "Activated").size(), 1u) << run.output;
  EXPECT_THAT(install.Log(), HasSubstr("Other App Run"));
  const auto events = ReadFile(install.PlatformRoot() / "eventlog" / "plughost.log");
  // The newline closes the number: without it, pid 123 would also match an entry for 1234.
  EXPECT_THAT(events, HasSubstr("Other App Already Run,Current PID:" + std::to_string(secondPid) +
                                "\n"));
}

TEST(SingletonProcess, AKilledFirstInstanceDoesNotBlockTheNextStart) {
  HostInstallation install;
  install.Configure(std::string(kSingleton) + R"("test": {"wait_activation": "true"})");
  const pid_t first = install.Start({}, "first.txt");
  ASSERT_TRUE(install.WaitForOutput("Waiting", "first.txt"));
  ::kill(first, SIGKILL);
  // Reaps the killed process, so that it is fully gone before the next start.
  install.Wait(first, "first.txt");

  // The switch stays on, so the check is still made, but wait_activation is dropped: no later
  // instance comes to activate this run, and it has to end by itself.
  install.Configure(kSingleton + std::string(R"("test": {})"));
  const auto next = install.Run();
  EXPECT_EQ(next.exitCode, 0) << next.output;
  EXPECT_THAT(next.output, Not(HasSubstr("Other Instance Already Run")));
}

TEST(SingletonProcess, WithoutTheSwitchInstancesRunSideBySide) {
  HostInstallation install;
  install.Configure("");
  const auto a = install.Run();
  const auto b = install.Run();
  EXPECT_EQ(a.exitCode, 0);
  EXPECT_EQ(b.exitCode, 0);
}

}  // namespace
}  // namespace process_test
