// Plug-ins and modules as the real host process loads, orders, runs and unloads them.
#include <sys/stat.h>

#include "application/tests/process_fixture.h"

namespace process_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Strings = std::vector<std::string>;

// Serves in both roles: as a plug-in under this name, and as a module when it is copied under a
// _vmodule.dll name.
constexpr char kNoExport[] = "NoExport_vsystem.dll";

TEST(PluginLoad, FindsPluginsInSubfoldersLogsThroughTheirOwnSinkAndCastsAcrossTheBorder) {
  HostInstallation install;
  install.PutLibrary("Echo_vsystem.dll", "coreSystem/nested/deeper");
  install.PutLibrary("X_vsystem.dll", "coreSystem");
  install.Configure(R"("test": {"echo": "EchoSystem"})");
  const auto run = install.Run();
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // "X_vsystem.dll" sorts after "nested": the last library found sets the folder, and it stays.
  EXPECT_THAT(run.output, HasSubstr("Search folder: " + (install.Root() / "coreSystem").string() + "\n"));
  // substr(0, 1) on an empty string gives an empty string and does not throw, so a log line that
  // is absent fails the comparison with "I" and the whole log is printed.
  const auto log = install.Log();
  EXPECT_EQ(LogLineWith(log, "Load DynamicSystem [Echo_vsystem:EchoSystem] Success").substr(0, 1),
            "I")
      << log;
  // The plug-in takes the callback from the logger before it writes this line, so finding the text
  // in the host's log shows that the sink was connected.
  EXPECT_THAT(log, HasSubstr("EchoSystem logs through its own sink"));
  // The host prints "Echo reply: none" when its dynamic_cast fails, so this text needs both the
  // lookup by name and the cast to work.
  EXPECT_THAT(run.output, HasSubstr("Echo reply: EchoSystem got ping"));
  EXPECT_THAT(run.output, HasSubstr("EchoSystem finds timer yes, pool yes"));
}

// Three ways to fail are put in three different folders of one run: a text file with a library's
// name, a library with no entry point, and a plug-in whose Accept returns false. The host must
// still end with 0.
TEST(PluginLoad, FailuresAreReportedAndLeaveNothingLoaded) {
  HostInstallation install;
  install.WriteFile("internalSystem/NotALib_vsystem.dll", "not a library\n");
  install.PutLibrary(kNoExport, "customSystem");
  install.PutLibrary("Refuse_vsystem.dll", "coreSystem");
  install.Configure("");
  const auto run = install.Run();
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const auto log = install.Log();
  struct Case {
    const char* text;
  } cases[] = {{"Load Module [NotALib_vsystem] Fail:193:"},
               {"Load Module [NoExport_vsystem] Fail, No Export"},
               {"Load DynamicSystem [Refuse_vsystem] Refuse"}};
  for (const auto& c : cases) {
    EXPECT_EQ(LogLineWith(log, c.text).substr(0, 1), "W") << c.text << "\n" << log;
  }
  // A plug-in that was not accepted gets no BeforeUnload call, but its destructor must still run.
  EXPECT_THAT(run.output, Not(HasSubstr("RefuseSystem before-unload")));
  EXPECT_THAT(run.output, HasSubstr("RefuseSystem destroyed")) << "freed at once with its library";
  // The host looks for "system.dll" in the lower-cased names of its mapped files after the run, so
  // this covers the refused library and the one without an export as well.
  EXPECT_THAT(run.output, Not(HasSubstr("Mapped:")));
}

// The two Plain rows share one suffix setting and differ just in the extension, so the extension
// decides between them. The first two rows keep the default suffix and vary the letter case of one
// part each.
TEST(PluginLoad, ExtensionMatchesInAnyCaseTheSuffixOnlyInItsOwn) {
  struct Case {
    const char* file;
    const char* suffixMember;
    bool loads;
  } cases[] = {
      {"Caps_vsystem.DLL", "", true},
      {"Upper_VSYSTEM.dll", "", false},
      {"Plain.dll", R"("dynamicsystem": {"suffix": ""})", true},
      {"Plain.so", R"("dynamicsystem": {"suffix": ""})", false},
  };
  for (const auto& c : cases) {
    HostInstallation install;
    install.PutLibrary("Echo_vsystem.dll", "customSystem", c.file);
    install.Configure(c.suffixMember);
    const auto run = install.Run();
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // The log names a plug-in by its file stem: Caps_vsystem.DLL is searched as "Load
    // DynamicSystem [Caps_vsystem:". The colon matters, because a refusal closes the bracket right
    // after the stem and so does not count as loaded.
    const std::string stem = fs::path(c.file).stem().string();
    const bool loaded = !LogLineWith(install.Log(), "Load DynamicSystem [" + stem + ":").empty();
    EXPECT_EQ(loaded, c.loads) << c.file;
  }
}

TEST(PluginLoad, DependencyOrderIsThePairwiseMergeOfTheLoadOrder) {
  struct Layout {
    Strings libraries;  // loaded in this order
    Strings expected;
  } layouts[] = {
      {{"Y_vsystem.dll", "X_vsystem.dll"}, {"XSystem", "YSystem"}},
      // A chain is not sorted: only the pairs the merge compares are put in order.
      {{"Z_vsystem.dll", "Y_vsystem.dll", "X_vsystem.dll"}, {"ZSystem", "XSystem", "YSystem"}},
      {{"MutualA_vsystem.dll", "MutualB_vsystem.dll"}, {"MutualASystem", "MutualBSystem"}},
  };
  for (const auto& layout : layouts) {
    HostInstallation install;
    // Libraries are found in name order, so the prefixes force the load order. The second layout
    // becomes a_Z_vsystem.dll, b_Y_vsystem.dll, c_X_vsystem.dll, and a change in the order of the
    // list changes what is tested.
    char prefix = 'a';
    for (const auto& library : layout.libraries)
      install.PutLibrary(library, "internalSystem", std::string(1, prefix++) + "_" + library);
    install.Configure("");
    const auto run = install.Run();
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // The order is read from the markers the plug-ins print in Initialize, so it is the order of
    // the real calls and not that of the log.
    EXPECT_EQ(Order(run.output, "initialized"), layout.expected) << run.output;
  }
}

// The prefixes load Y before X, yet X is expected first, so release follows the merged dependency
// order and not the load order. Echo precedes both because it lies in customSystem.
TEST(PluginUnload, ReleasesInListOrderCustomFirstAndUnmapsEveryLibrary) {
  struct Case {
    // With unload off no "Uninstantiate" line may appear, but BeforeUnload, the destructors and
    // the unmapping are expected in both cases.
    bool unload;
    Strings uninstantiated;
  } cases[] = {{true, {"EchoSystem", "XSystem", "YSystem"}}, {false, {}}};
  for (const auto& c : cases) {
    HostInstallation install;
    install.PutLibrary("Y_vsystem.dll", "coreSystem", "a_Y_vsystem.dll");
    install.PutLibrary("X_vsystem.dll", "coreSystem", "b_X_vsystem.dll");
    install.PutLibrary("Echo_vsystem.dll", "customSystem");
    install.Configure(std::string(R"("dynamicsystem": {"unload": ")") +
                      (c.unload ? "true" : "false") + "\"}");
    const auto run = install.Run();
    ASSERT_EQ(run.exitCode, 0) << run.output;
    Strings released;
    // Cuts the leading word, so "Uninstantiate XSystem" gives "XSystem". The word must open the
    // line, or the cut would fall in the wrong place.
    for (const auto& line : LinesWith(run.output, "Uninstantiate "))
      released.push_back(line.substr(std::string("Uninstantiate ").size()));
    EXPECT_EQ(released, c.uninstantiated) << run.output;
    EXPECT_EQ(Order(run.output, "before-unload"), (Strings{"EchoSystem", "XSystem", "YSystem"}));
    EXPECT_EQ(Order(run.output, "destroyed"), (Strings{"EchoSystem", "XSystem", "YSystem"}));
    // The host destroys its application object before it reads the mappings, so libraries released
    // as late as that destructor still count as unmapped.
    EXPECT_THAT(run.output, Not(HasSubstr("Mapped:"))) << "unload=" << c.unload;
  }
}

// What a plug-in leaves behind at its unload must not break the end of the process.
TEST(PluginUnload, ThePluginsLeftoversDoNotBreakTheExit) {
  // In the first case one setting makes both the plug-in and the host register a function. The
  // plug-in's code is unmapped by the time the process exits, so calling its function then would
  // jump into memory that is gone. The second case leaves test.at_exit unset, so the host
  // registers nothing.
  struct Case {
    const char* test;  // the plug-in's `test` settings
    Strings present;
    const char* absent;
  } cases[] = {
      // Its at-exit function is dropped with its library; the host's own still runs.
      {R"({"at_exit": "true"})", {"EchoSystem destroyed", "Host at-exit"}, "EchoSystem at-exit"},
      // A BeforeUnload that throws is met again by the application's destructor.
      {R"({"throw_before_unload": "true"})", {"EchoSystem before-unload", "EchoSystem destroyed"},
       "Host at-exit"},
  };
  for (const auto& c : cases) {
    HostInstallation install;
    install.PutLibrary("Echo_vsystem.dll", "customSystem");
    install.Configure(std::string(R"("test": )") + c.test);
    const auto run = install.Run();
    // The exit code must stay 0 even when BeforeUnload throws.
    ASSERT_EQ(run.exitCode, 0) << c.test << run.output;
    for (const auto& text : c.present) EXPECT_THAT(run.output, HasSubstr(text)) << c.test;
    EXPECT_THAT(run.output, Not(HasSubstr(c.absent))) << c.test << run.output;
  }
}

// Each refused row has one write bit too many: for others on the folder (0777), for others on the
// file (0666), or for the group on the folder (0775). The last folder is as open as the first, and
// the sticky bit alone turns the result around.
TEST(PluginTrust, LibrariesOthersCouldHaveWrittenAreNotLoaded) {
  struct Case {
    const char* folder;
    mode_t folderMode;
    mode_t fileMode;
    bool loads;
  } cases[] = {{"coreSystem/open", 0777, 0644, false},
               {"coreSystem", 0755, 0666, false},
               {"coreSystem/group", 0775, 0644, false},
               // Others may add files to a sticky folder but not replace this account's.
               {"coreSystem/shared", 01777, 0644, true}};
  for (const auto& c : cases) {
    HostInstallation install;
    // The modes are set after the copy because both paths must exist by then, and because chmod
    // sets the exact bits while modes given at creation are cut by the umask.
    install.PutLibrary("Echo_vsystem.dll", c.folder);
    ::chmod((install.Root() / c.folder).c_str(), c.folderMode);
    ::chmod((install.Root() / c.folder / "Echo_vsystem.dll").c_str(), c.fileMode);
    install.Configure("");
    const auto run = install.Run();
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const auto log = install.Log();
    const auto refusal = LogLineWith(log, "Load Module [Echo_vsystem] Fail:5:");
    // Checks both directions: a refused library needs a warning, and a loaded one must have no
    // refusal line at all. The plug-in's own marker then confirms the outcome apart from the log.
    EXPECT_EQ(refusal.empty() ? "" : refusal.substr(0, 1), c.loads ? "" : "W")
        << c.folder << "\n" << log;
    EXPECT_EQ(run.output.find("EchoSystem initialized") != std::string::npos, c.loads) << c.folder;
  }
}

// The folder b_open sorts between the files a_X_vsystem.dll and c_Y_vsystem.dll, so the walk meets
// the refused library between two that load.
TEST(PluginTrust, ARefusalIsReportedInItsPlaceInTheWalk) {
  HostInstallation install;
  install.PutLibrary("X_vsystem.dll", "coreSystem", "a_X_vsystem.dll");
  install.PutLibrary("Echo_vsystem.dll", "coreSystem/b_open");
  install.PutLibrary("Y_vsystem.dll", "coreSystem", "c_Y_vsystem.dll");
  ::chmod((install.Root() / "coreSystem/b_open").c_str(), 0777);
  install.Configure("");
  const auto run = install.Run();
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const auto log = install.Log();
  const auto first = log.find("Load DynamicSystem [a_X_vsystem:XSystem] Success");
  const auto refusal = log.find("Load Module [Echo_vsystem] Fail:5:");
  const auto last = log.find("Load DynamicSystem [c_Y_vsystem:YSystem] Success");
  // npos is the largest size_t value, so without this check a missing refusal would pass as coming
  // after the first load.
  ASSERT_NE(refusal, std::string::npos) << log;
  EXPECT_LT(first, refusal) << log;
  EXPECT_LT(refusal, last) << log;
}

// The file of Y sorts before that of X, but every walk must run X first. Stopping, uninitializing
// and unloading keep this same order and do not reverse it.
TEST(ModuleLoad, ModulesRunInDependencyOrderThroughEveryWalkAndUnload) {
  HostInstallation install;
  install.PutLibrary("Y_vmodule.dll", "module", "a_Y_vmodule.dll");
  install.PutLibrary("X_vmodule.dll", "module/sub", "b_X_vmodule.dll");
  install.PutLibrary("Refuse_vmodule.dll", "module");
  install.PutLibrary(kNoExport, "module", "NoExport_vmodule.dll");
  install.Configure(R"("module": {"unload": "true"})");
  const auto run = install.Run();
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const Strings order{"XModule", "YModule"};
  // The test modules return false from Initialize, so the later markers also show that a reported
  // failure does not take a module out of the walks.
  for (const char* walk :
       {"initialized", "started", "after-start", "stopped", "uninitialized", "before-unload"}) {
    EXPECT_EQ(Order(run.output, walk), order) << walk << "\n" << run.output;
  }
  Strings released;
  for (const auto& line : LinesWith(run.output, "Uninstantiate "))
    released.push_back(line.substr(std::string("Uninstantiate ").size()));
  EXPECT_EQ(released, order);
  EXPECT_THAT(run.output, Not(HasSubstr("Mapped:")));

  const auto log = install.Log();
  // Unlike a plug-in's refusal, which is logged as a warning, a module's refusal is logged at
  // level I. The unload line joins the file stem and the module's own name, as in
  // b_X_vmodule:XModule.
  struct Case {
    const char* text;
    const char* level;
  } cases[] = {
      {"Load Module [a_Y_vmodule:YModule(1.2.3.4)] Success", "I"},
      {"Load Module [Refuse_vmodule] Refuse", "I"},
      {"Load Module [NoExport_vmodule] Fail, No Export", "W"},
      {"[XModule] Initialize cost ", "I"},
      {"[YModule] Start cost ", "I"},
      {"[XModule] Stop", "I"},
      {"[YModule] Uninitialize", "I"},
      {"UnLoad Module [b_X_vmodule:XModule] Complete", "I"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogLineWith(log, c.text).substr(0, 1), c.level) << c.text << "\n" << log;
  }
  EXPECT_THAT(run.output, Not(HasSubstr("RefuseModule before-unload")));
}

// Here the open folder is the configured root of the module search itself, not a folder below it,
// so the check must cover the starting point too.
TEST(ModuleLoad, AModuleFolderOthersCanWriteIsRefused) {
  HostInstallation install;
  install.PutLibrary("X_vmodule.dll", "mods");
  ::chmod((install.Root() / "mods").c_str(), 0777);
  // The setting takes an absolute path, which puts the search in mods in place of the module
  // folder used above.
  install.Configure(R"("module": {"dir": ")" + (install.Root() / "mods").string() + "\"}");
  const auto run = install.Run();
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(LogLineWith(install.Log(), "Load Module [X_vmodule] Fail:5:").substr(0, 1), "W");
  // The log line alone would not prove that the module stayed out, so its own marker must be
  // absent as well.
  EXPECT_THAT(run.output, Not(HasSubstr("XModule initialized")));
}

}  // namespace
}  // namespace process_test
