// The application object in this test process: set-up, paths, defaults, accessors, options and
// configuration files. The event log goes to a folder of this process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "application/application/application.h"
#include "application/component/accessors.h"
#include "application/config/environment_configuration.h"
#include "application/subsystem/timer_system.h"
#include "application_base/log/log_line.h"
#include "foundation/config/layered_configuration.h"
#include "foundation/exception/framework_exception.h"
#include "foundation/option/option.h"
#include "foundation/option/option_set.h"
#include "foundation/system/environment.h"

namespace Vorlan {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Gives each test a fresh temporary folder and points the platform root and both data folders into
// it. The environment is set in SetUp, before a test body constructs its Application, so set-up
// already sees these paths.
class ApplicationSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "application_setup.XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer.
    root_ = ::mkdtemp(pattern.data());
    ::setenv("VORLAN_PLATFORM_ROOT", (root_ / "platform").c_str(), 1);
    ::setenv("APPDATA", (root_ / "data").c_str(), 1);
    ::setenv("PROGRAMDATA", (root_ / "data").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VORLAN_PLATFORM_ROOT");
    std::error_code ignored;
    // With an error code the removal reports a failure instead of throwing out of TearDown.
    fs::remove_all(root_, ignored);
  }

  // Returns the message texts of one source in file order. A log that does not exist gives an
  // empty list.
  std::vector<std::string> EventTexts(const std::string& source) const {
    std::ifstream in(root_ / "platform" / "eventlog" / (source + ".log"));
    std::vector<std::string> texts;
    // Keeps what follows the last tab. Without a tab rfind returns npos, and npos + 1 wraps to 0,
    // so the whole line is kept.
    for (std::string line; std::getline(in, line);) texts.push_back(line.substr(line.rfind('\t') + 1));
    return texts;
  }

  fs::path root_;
};

TEST_F(ApplicationSetupTest, SetUpWritesPathKeysAndDefaults) {
  Application app;
  const fs::path exe = fs::u8path(GetApplicationPath());
  Configuration& config = *app.GetConfig();
  EXPECT_EQ(app.GetPath(), exe.string());
  EXPECT_EQ(app.GetDir(), exe.parent_path().string());
  EXPECT_EQ(app.GetBaseName(), exe.stem().string());
  struct Case {
    const char* key;
    std::string raw;
  } cases[] = {
      {"application.path", exe.string()},
      {"application.dir", exe.parent_path().string()},
      {"application.basename", exe.stem().string()},
      {"application.name", exe.stem().string()},
      {"application.configname", exe.stem().string()},
      {"application.launchdir", fs::current_path().string()},
      {"application.pid", std::to_string(::getpid())},
      {"application.company", "tavro"},
      {"application.datapath",
       GetCurrentUserName() == "SYSTEM"
           ? "${system.env.programdata}/${application.company}/${application.basename}"
           : "${system.env.appdata}/${application.company}/${application.basename}"},
      {"log.path", "${application.datapath}/log"},
      {"crash.appendfile", "${log.path}/${application.name}.log"},
      {"module.dir", "${application.dir}/module"},
      {"module.suffix", "_vmodule"},
      {"dynamicsystem.suffix", "_vsystem"},
      {"application.runmode", ""},
      {"application.launchsingal", "${application.basename}_launch_singal"},
  };
  // Raw values are compared, so the references must be stored unexpanded. The "<absent>" default
  // separates a missing key from one that is present but empty, such as application.runmode.
  for (const auto& c : cases) EXPECT_EQ(config.GetRawString(c.key, "<absent>"), c.raw) << c.key;
  // SetUp points APPDATA and PROGRAMDATA to the same folder, so this path holds whichever account
  // runs the test.
  const std::string dataPath = (root_ / "data" / "tavro" / exe.stem()).string();
  EXPECT_EQ(config.GetString("application.datapath"), dataPath);
  EXPECT_EQ(config.GetString("crash.path"), dataPath);
  EXPECT_EQ(config.GetString("application.version", "").size() >= 7, true);
}

// The data and log paths are stored as references and follow the company at each read, whereas
// crash.path was already fixed during set-up.
TEST_F(ApplicationSetupTest, LaterCompanyMovesDataAndLogFoldersButNotTheCrashFolder) {
  Application app;
  Configuration& config = *app.GetConfig();
  const std::string crashBefore = config.GetString("crash.path");
  config.SetString("application.company", "other");
  EXPECT_THAT(config.GetString("application.datapath"), HasSubstr("/other/"));
  EXPECT_THAT(config.GetString("log.path"), HasSubstr("/other/"));
  EXPECT_EQ(config.GetString("crash.path"), crashBefore);
  // The program's value hides the default, which stays in the INTERNAL layer.
  EXPECT_EQ(app.GetInternalConfig()->GetString("application.company"), "tavro");
}

class ProbeApplication : public Application {
 public:
  // The base constructor has finished when this body runs, so the global pointer must already be
  // set for derived constructors.
  ProbeApplication() { globalInConstructor = ___GetGlobalApplication___(); }
  Application* globalInConstructor = nullptr;
};

TEST_F(ApplicationSetupTest, GlobalApplicationLivesFromSetUpToDestruction) {
  EXPECT_EQ(___GetGlobalApplication___(), nullptr);
  std::string source;
  {
    ProbeApplication app;
    // The name is saved because the event log is read after the application is gone.
    source = app.GetBaseName();
    EXPECT_EQ(app.globalInConstructor, &app);
    EXPECT_EQ(___GetGlobalApplication___(), &app);
  }
  EXPECT_EQ(___GetGlobalApplication___(), nullptr);
  // The exact list also checks the order. Its last entry is written on destruction, so the inner
  // scope has to close first.
  EXPECT_THAT(EventTexts(source), ElementsAre("Vorlan CacheApplicationPath", "Vorlan GenerateDefaultConfig",
                                              "Vorlan Setup Complete", "Vorlan Application Destroy"));
}

TEST_F(ApplicationSetupTest, TerminateBeforeTheWaitEndsItAtOnceAndUpTimeGrows) {
  Application app;
  const int64_t first = app.GetUpTime();
  EXPECT_GE(first, 0);
  EXPECT_LT(first, 10000);
  // No thread is waiting yet, so the request must be remembered; if it were lost, the next line
  // would block forever.
  app.Terminate();
  app.WaitForTerminate();
  app.WaitForTerminate();  // sticky
  EXPECT_GE(app.GetUpTime(), first);
}

TEST_F(ApplicationSetupTest, ArgumentsAccumulateAcrossOptionProcessing) {
  Application app;
  app.DefineOptions();
  app.ProcessOptions({"prog"});
  // The program name is not counted as an argument, and without arguments the key is not even
  // created.
  EXPECT_FALSE(app.GetInternalConfig()->Has("application.argc"));
  app.ProcessOptions({"prog", "a", "b"});
  app.ProcessOptions({"prog", "c"});
  Configuration& internal = *app.GetInternalConfig();
  // Two arguments from the second call and one from the third make 3, so "c" lands at index 2
  // instead of overwriting index 0.
  EXPECT_EQ(internal.GetInt("application.argc"), 3);
  EXPECT_EQ(internal.GetString("application.argv[2]"), "c");
  EXPECT_THAT(app.GetArgs(), ElementsAre("a", "b", "c"));
}

TEST_F(ApplicationSetupTest, UnknownOptionIsRecordedThenRaised) {
  Application app;
  app.DefineOptions();
  EXPECT_THROW(app.ProcessOptions({"prog", "/y"}), UnknownOptionException);
  // The argument is stored before the exception is thrown, so the configuration still shows what
  // was passed.
  EXPECT_EQ(app.GetInternalConfig()->GetString("application.argv[0]"), "/y");
  EXPECT_THAT(EventTexts(app.GetBaseName()).back(), HasSubstr("Vorlan Process Option Exception:"));
}

// Adds an option whose handler ends option processing, and records each handler call by option
// name.
class OptionApplication : public Application {
 public:
  void OnDefineOptions(OptionSet& options) override {
    // The handler captures this, so the options must not be processed after this object is gone.
    options.AddOption(Option("stop", "s", "").SetCallback(
        [this](const std::string& name, const std::string&) {
          handled.push_back(name);
          StopOptionsProcessing();
        }));
  }
  std::vector<std::string> handled;
};

TEST_F(ApplicationSetupTest, AnOptionHandlerMayStopOptionProcessing) {
  OptionApplication app;
  app.DefineOptions();
  // "/x" after the stop would be an unknown option; it is passed on as a plain argument.
  EXPECT_NO_THROW(app.ProcessOptions({"prog", "first", "/stop", "/x"}));
  // The handler ran exactly once, with the option's full name.
  EXPECT_THAT(app.handled, ElementsAre("stop"));
}

TEST_F(ApplicationSetupTest, LoadConfigFileTakesOnlyJsonAndIniInLowerCase) {
  Application app;
  struct Case {
    const char* file;
    const char* content;
    bool added;
  } cases[] = {{"a.json", R"({"probe": {"json": "yes"}})", true},
               {"b.ini", "[probe]\nini=yes\n", true},
               {"c.JSON", R"({"probe": {"caps": "yes"}})", false},
               {"d.txt", "probe.txt=yes\n", false}};
  for (const auto& c : cases) {
    // The stream is a temporary that closes at the end of the statement, so the content is on disk
    // before it is loaded.
    std::ofstream(root_ / c.file) << c.content;
    app.LoadConfigFile((root_ / c.file).string(), c.file, 5);
  }
  // A missing file must be passed over without an exception, or the test would end here.
  app.LoadConfigFile((root_ / "missing.json").string(), "missing", 5);
  Configuration& config = *app.GetConfig();
  EXPECT_EQ(config.GetString("probe.json", "no"), "yes");
  EXPECT_EQ(config.GetString("probe.ini", "no"), "yes");
  // The extension check is case-sensitive: "c.JSON" holds valid JSON and is still ignored.
  EXPECT_EQ(config.GetString("probe.caps", "no"), "no");
  EXPECT_EQ(config.GetString("probe.txt", "no"), "no");
}

// The log sink is a plain function without a context argument, so the collected lines need a
// global.
std::vector<std::string> g_lines;
void CollectLine(const char*, int, const char*, int level, const char* text) {
  g_lines.push_back(std::to_string(level) + " " + text);
}

// A change that its file cannot take stays in memory, and the failed save is logged with the
// file and the key: to the log once it is up, to the event log before.
TEST_F(ApplicationSetupTest, FailedSaveOfAConfigurationFileIsLoggedWithFileAndKey) {
  Application app;
  const std::string path = (root_ / "probe.ini").string();
  std::ofstream(path) << "[probe]\nini=ok\n";
  app.LoadConfigFile(path, "probe", 5);
  Configuration& config = *app.GetConfig();
  // A value the INI format cannot hold: its file cannot take it.
  config.SetString("probe.ini", "first\nsecond");
  EXPECT_EQ(config.GetString("probe.ini"), "first\nsecond");
  // No log sink is set yet, so the first failure has to show up in the event log, exactly once and
  // with both names in the same text.
  const auto events = EventTexts(app.GetBaseName());
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [&](const std::string& text) {
                            return text.find(path) != std::string::npos &&
                                   text.find("probe.ini") != std::string::npos;
                          }),
            1)
      << ::testing::PrintToString(events);

  // Drops lines left by earlier use, because the count below must cover this one save.
  g_lines.clear();
  SetLogSink(&CollectLine);
  config.SetString("probe.ini", "third\nfourth");
  // The sink is removed before the assertions, since a failing ASSERT leaves the test and would
  // keep it installed.
  SetLogSink(nullptr);
  ASSERT_EQ(g_lines.size(), 1u) << ::testing::PrintToString(g_lines);
  EXPECT_THAT(g_lines[0], HasSubstr(path));
  EXPECT_THAT(g_lines[0], HasSubstr("probe.ini"));
  // CollectLine puts the level in front, so "3 " means the line was logged at level 3.
  EXPECT_EQ(g_lines[0].substr(0, 2), "3 ");
}

TEST_F(ApplicationSetupTest, WriteableProbeLeavesNothingBehind) {
  const fs::path existing = root_ / "existing.json";
  std::ofstream(existing) << "{}";
  EXPECT_TRUE(IsFileWriteable(existing.string()));
  // Still the two bytes of "{}": the probe must not truncate or extend an existing file.
  EXPECT_EQ(fs::file_size(existing), 2u);
  EXPECT_TRUE(IsFileWriteable((root_ / "new.json").string()));
  // A file that does not exist counts as writeable, but the probe must not leave one there.
  EXPECT_FALSE(fs::exists(root_ / "new.json"));
  // The parent folder is missing, and the probe does not create it.
  EXPECT_FALSE(IsFileWriteable((root_ / "no" / "such" / "folder.json").string()));
  std::string path;
  EXPECT_TRUE(FindConfigFile(root_.string(), "existing", "json", path));
  EXPECT_EQ(path, existing.string());
  // The extension is part of the search, so the JSON file does not satisfy a request for "ini".
  EXPECT_FALSE(FindConfigFile(root_.string(), "existing", "ini", path));
}

// A minimal subsystem with a free choice of name. It keeps its own copy, so the pointer from
// GetName stays valid while the object lives and the name is unchanged.
struct NamedProbe : Subsystem {
  explicit NamedProbe(std::string n) : name(std::move(n)) {}
  const char* GetName() const override { return name.c_str(); }
  bool Initialize(Configuration&) override { return true; }
  void Uninitialize() override {}
  std::string name;
};

TEST_F(ApplicationSetupTest, CustomSubsystemsShadowInternalOnesOfTheSameName) {
  Application app;
  auto internalTimer = std::make_shared<TimerSystem>();
  auto customShadow = std::make_shared<NamedProbe>("TimerSystem");
  app.AddInternalSubsystem(internalTimer);
  EXPECT_EQ(app.GetSubsystem("TimerSystem"), internalTimer);
  // The typed accessor reaches the same object as the lookup by name.
  EXPECT_EQ(GetTimer(), internalTimer.get());
  app.AddCustomSubsystem(customShadow);
  // The custom subsystem wins although the internal one was added first and is still registered.
  EXPECT_EQ(app.GetSubsystem("TimerSystem"), customShadow);
  EXPECT_EQ(GetTimer(), nullptr);  // found, but without the interface
  EXPECT_EQ(app.GetSubsystem("Absent"), nullptr);
  EXPECT_TRUE(app.GetSubsystemNames().empty());  // nothing initialised yet
}

// Needs no Application: the environment layer is tested alone, so nothing expands references here.
TEST(EnvironmentConfigurationTest, AnswersSystemKeysAndRefusesWrites) {
  EnvironmentConfiguration environment;
  std::vector<std::string> keys;
  environment.Keys(keys);
  EXPECT_THAT(keys, ElementsAre("system"));
  // Keys fills a vector passed by reference; emptying it keeps the exact comparison free of
  // earlier names.
  keys.clear();
  environment.Keys("system", keys);
  EXPECT_THAT(keys, ElementsAre("osname", "kernelname", "productname", "fullname", "osversion",
                                "osarchitecture", "homedir", "mac", "env"));
  keys.clear();
  environment.Keys("system.env", keys);
  // Environment variables can be read by name but are not listed.
  EXPECT_TRUE(keys.empty());

  ::setenv("ENV_CONFIG_PROBE", "${application.basename}", 1);
  EXPECT_TRUE(environment.Has("system.env.ENV_CONFIG_PROBE"));
  // The raw value comes back with its reference intact, even though it looks like a configuration
  // key.
  EXPECT_EQ(environment.GetRawString("system.env.ENV_CONFIG_PROBE"), "${application.basename}");
  // The bare prefix names no variable and must not count as present.
  EXPECT_FALSE(environment.Has("system.env."));
  EXPECT_FALSE(environment.Has("system.env.ENV_CONFIG_PROBE_UNSET"));
  EXPECT_EQ(environment.GetString("system.env.ENV_CONFIG_PROBE_UNSET", "dflt"), "dflt");
  EXPECT_FALSE(environment.Has("system.other"));
  EXPECT_TRUE(environment.Has("system.osname"));
  EXPECT_FALSE(environment.GetString("system.fullname").empty());
  // Asking a single-valued key for an array gives an empty array, not an array of one.
  EXPECT_TRUE(environment.GetStringArray("system.osname").empty());
  EXPECT_THROW(environment.SetString("system.osname", "x"), NotImplementedException);
  EXPECT_THROW(environment.Remove("system.osname"), NotImplementedException);
}

TEST_F(ApplicationSetupTest, EnvironmentLayerIsHiddenByRunTimeValuesAndExpandsReferences) {
  Application app;
  ::setenv("ENV_CONFIG_PROBE", "${application.company}-x", 1);
  Configuration& config = *app.GetConfig();
  // The same kind of value as in the test above is expanded when read through the application's
  // configuration: the default company makes it "tavro-x".
  EXPECT_EQ(config.GetString("system.env.ENV_CONFIG_PROBE"), "tavro-x");
  // The environment layer refuses writes, so the value must land in another layer that is searched
  // before it.
  config.SetString("system.osname", "mine");
  EXPECT_EQ(config.GetString("system.osname"), "mine");
}

}  // namespace
}  // namespace Vorlan
