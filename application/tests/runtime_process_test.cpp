// The runtime as a program sees it: the sample program runs as a child process and the test
// reads its exit code, its real log file, the event log and its output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include "foundation/string/string_convert.h"
#include "platform/os/named_event.h"
#include "application/tests/process_fixture.h"

namespace process_test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// compare() clamps the count to the length of `text`, so a text shorter than the prefix comes out
// unequal instead of throwing. An empty prefix matches every text.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Each expected text begins one of the lines, in this order (other lines may lie between).
void ExpectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  // Index of the first line not yet used up. It carries over from one expected text to the next,
  // so a search never looks back at earlier lines.
  size_t at = 0;
  for (const auto& text : expected) {
    while (at < lines.size() && !StartsWith(lines[at], text)) ++at;
    // `at` equals the size when the search ran off the end. A fatal assertion returns only from
    // this helper, so the calling test goes on with its later checks.
    ASSERT_LT(at, lines.size()) << "missing or out of order: \"" << text << "\"";
    // Steps past the match, so a text listed twice needs two separate lines;
    // CustomSignalMakesNoLaunchEvent relies on this.
    ++at;
  }
}

// Unlike ExpectInOrder this ignores position, which suits lines from other threads and checks that
// a line is absent. An empty list gives false.
bool AnyStartsWith(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& line : lines) {
    if (StartsWith(line, text)) return true;
  }
  return false;
}

// Reads the event-log file anew on each call and keeps the order of its entries, so the result
// fits ExpectInOrder. The types are dropped; EventType gives those.
std::vector<std::string> EventTexts(const Installation& install) {
  std::vector<std::string> texts;
  for (const auto& entry : install.EventLog()) texts.push_back(entry.text);
  return texts;
}

std::string EventType(const Installation& install, const std::string& prefix) {
  for (const auto& entry : install.EventLog()) {
    if (StartsWith(entry.text, prefix)) return entry.type;
  }
  return "<none>";
}

TEST(RuntimeProcessTest, EveryStepLogsInOrderAndMainsCodeIsTheExitCode) {
  SampleInstallation install;
  // The value goes to the child through its environment and must come back twice: as the exit
  // status and in the "Application Main Complete code:5" line.
  install.SetEnv("SAMPLE_EXIT_CODE", "5");
  Outcome outcome = install.Run();
  EXPECT_EQ(outcome.exitCode, 5) << outcome.output;
  const std::string name = install.Name();
  // The texts are prefixes that stop before whatever differs between runs, such as a cost or a
  // process id. Where the value is known beforehand, like the log folder or the program's path, it
  // is part of the text.
  ExpectInOrder(install.LogTexts(), {
      "log Initialize:" + install.DataDir().string() + "/log",
      "System Load Complete",
      "hook AfterSystemLoad",
      "Launcher Application " + name,
      "Version: [",
      "Os: ",
      "PID: ",
      "Parent PID: ",
      "Session: ",
      "runmode: DEFAULT mode",
      "Launcher WorkDir : ",
      "Launcher ExcutePath : " + install.Program().string(),
      "[LoggerSystem] Initialize Susccess cost ",
      "[ThreadPoolSystem] Initialize Susccess cost ",
      "[TimerSystem] Initialize Susccess cost ",
      "[MessageBusSystem] Initialize Susccess cost ",
      "hook AfterInternalSystemInit",
      "Internal SubSystem Init Complete",
      "Module Load Complete",
      "hook AfterModuleLoad",
      "hook AfterSystemInit",
      "SubSystem Init Complete",
      "Module Init Complete",
      "hook AfterInit",
      "hook BeforeSystemStart",
      "[LoggerSystem] Start cost ",
      "[ThreadPoolSystem] Start cost ",
      "InternalSubSystem Start Complete",
      "SubSystem Start Complete",
      "hook AfterSystemStart",
      "Module Start Complete",
      "hook AfterModuleStart",
      "PostLaunchSignal",
      "Application Main Complete code:5",
      "PostShutdownSignal",
      "hook BeforeModuleStop",
      "Module Stop Complete",
      "hook AfterModuleStop",
      "SubSystem Stop Complete",
      "[MessageBusSystem] Stop",
      "[TimerSystem] Stop",
      "[ThreadPoolSystem] Stop",
      "[LoggerSystem] Stop",
      "InternalSubSystem Stop Complete",
      "hook AfterSystemStop",
      "Module UnInit Complete",
      "SubSystem UnInit Complete",
      "Module UnLoad Complete",
      "[ThreadPoolSystem] Uninitialize",
      "InternalSubSystem UnInit Complete",
      "Exit Application " + name,
  });
}

// Neither a warning of the logging library before its start nor a line of the last steps after
// the log is closed reaches the program's standard streams.
TEST(RuntimeProcessTest, ACleanRunWritesNothingToItsStandardStreams) {
  SampleInstallation install;
  // This selection also makes a pool task and a timer task throw, as
  // BusAndTasksWorkAndTaskFailuresAreLogged shows. The log thus gets error lines, and even those
  // must not show up on standard error.
  install.SetEnv("SAMPLE_MAIN", "bus,tasks");
  Outcome outcome = install.Run();
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.output, "");
  // Shows that logging did take place; without this, a run that logged nothing at all would pass
  // the empty-output check too.
  EXPECT_FALSE(install.LogLinesWith("[LoggerSystem] Initialize").empty());
}

TEST(RuntimeProcessTest, MilestonesReachTheEventLog) {
  SampleInstallation install;
  Outcome outcome = install.Run();
  ASSERT_EQ(outcome.exitCode, 0) << outcome.output;
  ExpectInOrder(EventTexts(install), {
      "Vorlan CacheApplicationPath",
      "Vorlan GenerateDefaultConfig",
      "Vorlan Setup Complete",
      "Vorlan AutoLoadConfigFile Complete",
      "Vorlan log init",
      "Vorlan LaunchSignal",
      "Vorlan ShutdownSignal",
      "Vorlan log uninit",
      "Vorlan Application Destroy",
  });
  // ExpectInOrder sees only the texts, so the type of a milestone needs a check of its own.
  EXPECT_EQ(EventType(install, "Vorlan Setup Complete"), "INFORMATION");
}

// One row of the table below: where the sample throws and what, whether the policy is on, and the
// traces the run must leave in exit code, event log and log file.
struct PolicyCase {
  // Handed over as SAMPLE_THROW_IN: the name of a hook, or "Main".
  const char* throwIn;
  // "std" throws something with a message, which the expected texts repeat; "int" has no message
  // to repeat, so its texts end at "Unkonw Exception".
  const char* kind;
  bool policyOn;
  // In the rows below, 69 stands for a failure before main, 70 for one in main, 0 for one while
  // stopping, and 3 for an exception that left Run.
  int exitCode;
  const char* eventText;  // error entry expected, or empty
  const char* logText;    // error line expected, or empty
  // Whether "Module Stop Complete" must be in the log; false demands its absence.
  bool stopRuns;
  // Whether the run must get as far as the "Exit Application" line; false demands its absence.
  bool uninitRuns;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PolicyCase. A failing row then reads like "Main/std/policy-on" instead of a dump of bytes.
void PrintTo(const PolicyCase& c, std::ostream* out) {
  *out << c.throwIn << "/" << c.kind << (c.policyOn ? "/policy-on" : "/policy-off");
}

class StepPolicyTest : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(StepPolicyTest, FailureEndsAsThePolicySays) {
  const PolicyCase& c = GetParam();
  SampleInstallation install;
  install.SetEnv("SAMPLE_THROW_IN", c.throwIn);
  install.SetEnv("SAMPLE_THROW_KIND", c.kind);
  // With the policy on no file is written, so those rows also check that it is on by default.
  if (!c.policyOn) {
    install.Write(install.ProgramDir() / (install.Name() + ".json"),
                  R"({"application": {"stepexception": "no"}})");
  }
  Outcome outcome = install.Run();
  EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.output;
  // A failure has to end in a regular exit, not in an abort or a crash.
  EXPECT_EQ(outcome.signal, 0);
  const auto texts = install.LogTexts();
  // An empty string begins with its terminating zero, so rows without an expected text skip this
  // check.
  if (*c.eventText) {
    EXPECT_EQ(EventType(install, c.eventText), "ERROR") << c.eventText;
  }
  if (*c.logText) {
    // Has to be fatal, because the next line calls front(), which is undefined on an empty vector.
    // The log text needs its own column since it has a space before the colon that the event text
    // lacks.
    ASSERT_THAT(install.LogLinesWith(c.logText), Not(IsEmpty())) << c.logText;
    EXPECT_EQ(install.LogLinesWith(c.logText).front()[0], 'E');
  }
  // Comparing with the flag checks both directions. For BeforeModuleStop the flags are false and
  // true: the hook throws before the modules report their stop, yet the run still goes through to
  // its exit line.
  EXPECT_EQ(AnyStartsWith(texts, "Module Stop Complete"), c.stopRuns);
  EXPECT_EQ(AnyStartsWith(texts, "Exit Application "), c.uninitRuns);
  // Bites only in the row that expects 70: when main threw, no completion line may appear. For
  // other codes the second operand is false and the check passes whatever the log holds.
  EXPECT_FALSE(AnyStartsWith(texts, "Application Main Complete code:") && c.exitCode == 70);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StepPolicyTest,
    ::testing::Values(
        PolicyCase{"AfterInternalSystemInit", "std", true, 69,
                   "Application Init Exception:sample failure in AfterInternalSystemInit",
                   "Application Init Exception :sample failure in AfterInternalSystemInit", false,
                   false},
        PolicyCase{"BeforeSystemStart", "int", true, 69, "Application Start Unkonw Exception",
                   "Application Start Unkonw Exception", false, false},
        PolicyCase{"Main", "std", true, 70, "Application Main Exception:sample failure in Main",
                   "Application Main Exception :sample failure in Main", true, true},
        PolicyCase{"BeforeModuleStop", "std", true, 0,
                   "Application Stop Exception:sample failure in BeforeModuleStop",
                   "Application Stop Exception :sample failure in BeforeModuleStop", false, true},
        // With the policy off the exception leaves Run; the sample's main reports it with 3.
        PolicyCase{"AfterInternalSystemInit", "std", false, 3, "", "", false, false},
        PolicyCase{"Main", "std", false, 3, "", "", false, false},
        // The configuration hook runs before the steps, outside the policy.
        PolicyCase{"AfterLoadConfig", "std", true, 3, "", "", false, false}),
    [](const ::testing::TestParamInfo<PolicyCase>& test) {
      // Test names must be unique within the suite. "Main" and "AfterInternalSystemInit" each
      // occur with the policy on and off, so the suffix keeps them apart, as in "MainOn" and
      // "MainOff"; the int row becomes "BeforeSystemStartOnInt".
      return std::string(test.param.throwIn) + (test.param.policyOn ? "On" : "Off") +
             (std::string(test.param.kind) == "int" ? "Int" : "");
    });

TEST(RuntimeProcessTest, PolicyOffLetsTheExceptionLeaveRun) {
  SampleInstallation install;
  install.SetEnv("SAMPLE_THROW_IN", "AfterInternalSystemInit");
  // "false" is a second spelling that turns the policy off; the table above uses "no".
  install.Write(install.ProgramDir() / (install.Name() + ".json"),
                R"({"application": {"stepexception": "false"}})");
  Outcome outcome = install.Run();
  EXPECT_EQ(outcome.exitCode, 3);
  EXPECT_THAT(outcome.output, HasSubstr("run failed: sample failure in AfterInternalSystemInit"));
  // No entry of this kind may exist, since the exception went to the caller of Run instead of
  // being reported by the policy.
  EXPECT_EQ(EventType(install, "Application Init Exception:"), "<none>");
}

TEST(RuntimeProcessTest, UnknownSlashOptionEndsTheStartUpThroughTheEventLog) {
  SampleInstallation install;
  Outcome outcome = install.Run({"/x"});
  EXPECT_EQ(outcome.exitCode, 3) << outcome.output;
  EXPECT_EQ(EventType(install, "Vorlan Process Option Exception:"), "ERROR");
  const std::string prefix = "Vorlan Process Option Exception:";
  for (const auto& text : EventTexts(install)) {
    if (StartsWith(text, prefix)) {
      // Searches only behind the prefix, because "Exception" itself contains an "x" and would
      // satisfy the check on its own. The loop is silent when no entry matches; the EventType
      // check above covers that case.
      EXPECT_THAT(text.substr(prefix.size()), HasSubstr("x")) << text;
    }
  }
  EXPECT_FALSE(AnyStartsWith(EventTexts(install), "Vorlan log init"));  // no step ran
}

TEST(RuntimeProcessTest, PlainArgumentsAreRecordedAndReachMain) {
  SampleInstallation install;
  install.SetEnv("SAMPLE_MAIN", "keys");
  // The sample logs the keys in the order listed here. The program's own path is not counted: two
  // arguments give argc 2, and index 0 is "alpha".
  install.SetEnv("SAMPLE_KEYS", "application.argc,application.argv[0],application.argv[1]");
  Outcome outcome = install.Run({"alpha", "beta"});
  ASSERT_EQ(outcome.exitCode, 0) << outcome.output;
  ExpectInOrder(install.LogTexts(), {
      "Launcher Arguments [0]:[alpha]",
      "Launcher Arguments [1]:[beta]",
      "main arg 0=alpha",
      "main arg 1=beta",
      "application.argc=2",
      "application.argv[0]=alpha",
      "application.argv[1]=beta",
  });
}

TEST(RuntimeProcessTest, ConfigurationFilesStackAndTheRunModeComesFromTheEnvironment) {
  SampleInstallation install;
  const std::string name = install.Name();
  // Each file names the keys it sets; the value says which file won.
  install.Write(install.ProgramDir() / (name + ".ini"),
                "[sample]\nall=dir.ini\nthree=dir.ini\ntwo=dir.ini\none=dir.ini\n");
  install.Write(install.ProgramDir() / (name + ".json"),
                R"({"sample": {"all": "dir.json", "three": "dir.json", "two": "dir.json"}})");
  // The data folder does not exist before the first run; Write creates it, so these files are in
  // place when the child starts.
  install.Write(install.DataDir() / (name + ".ini"),
                "[sample]\nall=datapath.ini\nthree=datapath.ini\n");
  install.Write(install.DataDir() / (name + ".json"), R"({"sample": {"all": "datapath.json"}})");
  install.SetEnv("runmode", "DEV");
  install.SetEnv("SAMPLE_MAIN", "keys");
  install.SetEnv("SAMPLE_KEYS",
                 "sample.all,sample.three,sample.two,sample.one,application.runmode,sample.mode");
  Outcome outcome = install.Run();
  ASSERT_EQ(outcome.exitCode, 0) << outcome.output;
  // From strongest to weakest the files rank data JSON, data INI, program JSON, program INI.
  // "three" shows that the folder outweighs the format: the data folder's INI beats the JSON
  // beside the program. None of the four files sets sample.mode.
  ExpectInOrder(install.LogTexts(), {
      "runmode: dev mode",
      "sample.all=datapath.json",
      "sample.three=datapath.ini",
      "sample.two=dir.json",
      "sample.one=dir.ini",
      "application.runmode=dev",
      "sample.mode=dev-config",
  });
  // The order of loading differs from the rank of the values: both INI files are loaded first,
  // then both JSON files, and within each format the program's folder precedes the data folder.
  ExpectInOrder(EventTexts(install), {
      "Vorlan Auto LoadConfig " + (install.ProgramDir() / (name + ".ini")).string(),
      "Vorlan Auto LoadConfig " + (install.DataDir() / (name + ".ini")).string(),
      "Vorlan Auto LoadConfig " + (install.ProgramDir() / (name + ".json")).string(),
      "Vorlan Auto LoadConfig " + (install.DataDir() / (name + ".json")).string(),
      "Vorlan AutoLoadConfigFile Complete",
  });
}

TEST(RuntimeProcessTest, BusAndTasksWorkAndTaskFailuresAreLogged) {
  SampleInstallation install;
  install.SetEnv("SAMPLE_MAIN", "bus,tasks");
  Outcome outcome = install.Run();
  ASSERT_EQ(outcome.exitCode, 0) << outcome.output;
  const auto texts = install.LogTexts();
  ExpectInOrder(texts, {
      "sync first 42 on publishing thread yes",
      "sync second",
      "sync result 7",
  });
  // Asynchronous lines come from another thread, so their place among the others is not fixed and
  // only their presence is checked.
  EXPECT_TRUE(AnyStartsWith(texts, "async 2 on publishing thread no"));
  EXPECT_TRUE(AnyStartsWith(texts, "async delivered 1"));
  EXPECT_FALSE(AnyStartsWith(texts, "async 1 "));  // skipped behind the throwing handler
  for (const char* line : {"ThreadPoolSystem exception:pool boom",
                           "TimerSystem-relative exception:timer boom"}) {
    auto found = install.LogLinesWith(line);
    ASSERT_THAT(found, Not(IsEmpty())) << line;
    EXPECT_EQ(found.front()[0], 'E') << found.front();
  }
  // The sample's own verdict that the throwing tasks above stopped neither the timer nor the pool.
  EXPECT_TRUE(AnyStartsWith(texts, "timer task ran 3 times, pool went on yes"));
}

TEST(RuntimeProcessTest, FailedInitEndsPromptlyWhileWorkersRunAndRunsAtExitFunctions) {
  SampleInstallation install;
  install.SetEnv("SAMPLE_THROW_IN", "AfterInternalSystemInit");
  install.SetEnv("SAMPLE_BUSY", "1");
  install.SetEnv("SAMPLE_ATEXIT", "1");
  Outcome outcome = install.Run();
  EXPECT_EQ(outcome.exitCode, 69) << outcome.output;
  EXPECT_EQ(outcome.signal, 0);
  // The busy pool tasks would run for twenty seconds.
  EXPECT_LT(outcome.seconds, 10.0);
  EXPECT_THAT(outcome.output, HasSubstr("at-exit callback ran"));
  // Proves that the pool was really occupied; otherwise the time limit above would say nothing
  // about ending while workers run.
  EXPECT_FALSE(install.LogLinesWith("busy pool").empty());
  // The process-wide objects the workers use stay intact until the end.
  EXPECT_THAT(outcome.output, Not(HasSubstr("static used after destruction")));
}

TEST(RuntimeProcessTest, AtExitFunctionsRunOnceOnANormalEnd) {
  SampleInstallation install;
  install.SetEnv("SAMPLE_ATEXIT", "1");
  Outcome outcome = install.Run();
  ASSERT_EQ(outcome.exitCode, 0) << outcome.output;
  size_t count = 0;
  // Adds one for each line that equals the text exactly. A substring check could not tell one call
  // from two.
  for (const auto& line : Lines(outcome.output)) count += line == "at-exit callback ran";
  EXPECT_EQ(count, 1u);
}

TEST(RuntimeProcessTest, AsynchronousPublicationAfterThePoolStoppedIsStillDelivered) {
  SampleInstallation install;
  install.SetEnv("SAMPLE_LATE_ASYNC", "1");
  Outcome outcome = install.Run();
  ASSERT_EQ(outcome.exitCode, 0) << outcome.output;
  // The delivery must be logged after the pool's stop line, so it cannot have depended on a
  // running pool.
  ExpectInOrder(install.LogTexts(), {"[ThreadPoolSystem] Stop", "hook AfterSystemStop",
                                     "late publication delivered"});
}

TEST(RuntimeProcessTest, BaseMainEndsOnTheInterruptSignalAndTheRunEndsInOrder) {
  SampleInstallation install;
  install.SetEnv("SAMPLE_MAIN", "wait");
  pid_t pid = install.Start({});
  // The signal may go out only once main is waiting; sent earlier, it could reach the child before
  // it is ready to handle it. If this fails, the test returns and the installation's destructor
  // kills and reaps the child.
  ASSERT_TRUE(install.WaitForOutput("waiting for terminate"));
  ::kill(pid, SIGINT);
  Outcome outcome = install.Wait(pid);
  // A child ended by the signal itself would show -1 here, so 0 means that the program handled it.
  EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
  ExpectInOrder(install.LogTexts(), {"terminated", "Application Main Complete code:0",
                                     "Exit Application " + install.Name()});
}

// What another process sees of the launch event, as a waiter that may only synchronize.
std::shared_ptr<Platform::NamedEvent> OpenLaunchEvent(const Installation& install) {
  ::setenv("VORLAN_PLATFORM_ROOT", install.PlatformRoot().c_str(), 1);
  // The variable must be set before this call, as it directs this process to the child's platform
  // stores. It stays set in the test process, and each later call overwrites it with its own
  // installation's folder.
  return Platform::NamedEvent::Open(
      L"Global\\" + Vorlan::Utf8ToWide(install.Name() + "_launch_singal"), Platform::kSynchronize);
}

TEST(RuntimeProcessTest, LaunchEventIsSetWhileTheApplicationRuns) {
  SampleInstallation install;
  install.SetEnv("SAMPLE_MAIN", "wait");
  pid_t pid = install.Start({});
  ASSERT_TRUE(install.WaitForOutput("waiting for terminate"));
  auto event = OpenLaunchEvent(install);
  ASSERT_NE(event, nullptr);
  EXPECT_TRUE(event->IsSignaled());
  // Lets go of the test's own reference before the child ends, so that it cannot keep the event
  // alive for the check after the exit.
  event.reset();
  ::kill(pid, SIGINT);
  Outcome outcome = install.Wait(pid);
  EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
  EXPECT_EQ(OpenLaunchEvent(install), nullptr);
  ExpectInOrder(install.LogTexts(), {"PostLaunchSignal", "PostShutdownSignal"});
}

TEST(RuntimeProcessTest, CustomSignalMakesNoLaunchEvent) {
  SampleInstallation install;
  install.Write(install.ProgramDir() / (install.Name() + ".json"),
                R"({"application": {"customsingal": "true"}})");
  install.SetEnv("SAMPLE_MAIN", "wait");
  pid_t pid = install.Start({});
  ASSERT_TRUE(install.WaitForOutput("waiting for terminate"));
  // Looked up while the child is still waiting, so the missing event is due to the setting and not
  // to a process that has already gone.
  EXPECT_EQ(OpenLaunchEvent(install), nullptr);
  ::kill(pid, SIGINT);
  Outcome outcome = install.Wait(pid);
  EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
  // Needs two separate lines, because ExpectInOrder moves past the first match before it looks for
  // the second.
  ExpectInOrder(install.LogTexts(), {"Custom Signal", "Custom Signal"});
  EXPECT_FALSE(AnyStartsWith(EventTexts(install), "Vorlan LaunchSignal"));
}

TEST(RuntimeProcessTest, LogFileFollowsAConfiguredLogPath) {
  SampleInstallation install;
  // The parent of the program's folder is the top of the installation, so this folder is removed
  // along with it.
  const fs::path elsewhere = install.ProgramDir().parent_path() / "elsewhere";
  install.Write(install.ProgramDir() / (install.Name() + ".json"),
                R"({"log": {"path": ")" + elsewhere.string() + R"("}})");
  Outcome outcome = install.Run();
  ASSERT_EQ(outcome.exitCode, 0) << outcome.output;
  // Read directly, since LogTexts and LogLinesWith look only in the data folder.
  const std::string log = ReadFile(elsewhere / (install.Name() + ".log"));
  EXPECT_THAT(log, HasSubstr("log Initialize:" + elsewhere.string()));
  EXPECT_THAT(log, HasSubstr("Exit Application " + install.Name()));
  size_t inits = 0;
  for (const auto& text : EventTexts(install)) inits += text == "Vorlan log init";
  // Moving the log by configuration must not lead to a second initialization.
  EXPECT_EQ(inits, 1u);
}

TEST(RuntimeProcessTest, ALogFolderThatCannotBeMadeLeavesTheRunGoing) {
  SampleInstallation install;
  const fs::path blocker = install.ProgramDir() / "not-a-folder";
  // A regular file where a folder is needed makes the creation fail even for root, whom missing
  // permissions would not stop.
  install.Write(blocker, "x");
  install.Write(install.ProgramDir() / (install.Name() + ".json"),
                R"({"log": {"path": ")" + blocker.string() + R"("}})");
  // A code other than zero shows that main really ran and that its result got through despite the
  // missing log.
  install.SetEnv("SAMPLE_EXIT_CODE", "4");
  Outcome outcome = install.Run();
  EXPECT_EQ(outcome.exitCode, 4) << outcome.output;
  // With no log file to read, the event log has to show that the logging steps were still passed
  // at both ends of the run.
  ExpectInOrder(EventTexts(install), {"Vorlan log init", "Vorlan log uninit"});
}

}  // namespace
}  // namespace process_test
