/*
 * Carries a process from construction to exit: the constructor builds the default configuration,
 * Run parses the command line and loads the configuration files, then Init, Start, Main, Stop and
 * Uninit follow. The steps share one ApplicationImpl, and its layered configuration passes values
 * from early steps to later ones. Subsystems sit in three managers, core, internal and custom,
 * which are initialised and started in that order and stopped in the reverse. By default an
 * exception in Init or Start ends the process, while one in Main becomes an exit code and Stop and
 * Uninit still run.
 */
#include "application/application/application.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <filesystem>
#include <system_error>

#include "application/application/at_exit.h"
#include "application/component/accessors.h"
#include "application/component/apm.h"
#include "application/config/environment_configuration.h"
#include "application/subsystem/logger_system.h"
#include "application/subsystem/message_bus_system.h"
#include "application/subsystem/rpc_discover_system.h"
#include "application/subsystem/singleton_system.h"
#include "application/subsystem/thread_pool_system.h"
#include "application/subsystem/timer_system.h"
#include "application/adapter_line.h"
#include "application/application_impl.h"
#include "application_base/log/log_line.h"
#include "foundation/config/ini_file_configuration.h"
#include "foundation/config/json_file_configuration.h"
#include "foundation/config/memory_configuration.h"
#include "foundation/exception/framework_exception.h"
#include "foundation/option/option_processor.h"
#include "foundation/string/string_convert.h"
#include "foundation/system/environment.h"
#include "foundation/system/event_log.h"
#include "foundation/system/network_adapter.h"
#include "foundation/system/process.h"
#include "foundation/system/token.h"
#include "foundation/thread/steady_clock.h"
#include "platform/os/console_control.h"
#include "platform/os/named_event.h"

namespace fs = std::filesystem;

namespace Vorlan {

namespace {

// Written on the main thread by set-up and destructor; read from any thread (the console control
// handler, pool workers, capture threads).
std::atomic<Application*> g_application{nullptr};

// Ends the process from Step when Init or Start throws; the code below is instead returned from
// Run after Main threw, once Stop and Uninit have had their turn.
constexpr int kStepFailureExitCode = 69;
constexpr int kMainFailureExitCode = 70;

// Converts through u8path on the way in and out, so names outside ASCII survive. An absolute file
// replaces the folder, as the path operator defines.
std::string JoinPath(const std::string& folder, const std::string& file) {
  return (fs::u8path(folder) / fs::u8path(file)).u8string();
}

int ConsoleCtrlHandler(uint32_t event) {
  if (event != Platform::kCtrlCEvent && event != Platform::kCtrlBreakEvent &&
      event != Platform::kCtrlCloseEvent) {
    return 0;
  }
  // The pointer is null before set-up has finished and once destruction has begun; the event is
  // then reported as not handled. Otherwise the handler only wakes the waiting thread, and the
  // shut-down steps run there.
  Application* application = ___GetGlobalApplication___();
  if (!application) return 0;
  application->Terminate();
  return 1;
}

// The file layers of the auto-load, in the order they are added.
struct FileLayer {
  const char* label;
  // A configuration key whose value is the folder, not the folder itself.
  const char* folderKey;
  const char* extension;
  int priority;
  int createMode;  // the create mode that adds the layer for a missing file; 0 for none
  // True for exactly those layers that a create mode can add while their file does not exist yet.
  bool ignoreOpenError;
};
// With create mode 2 and no files on disk, only application.datapath.json is added; with mode 1
// only application.datapath.ini. Files that exist are added in every mode.
const FileLayer kFileLayers[] = {
    {"application.dir.ini", "application.dir", "ini", 0, 0, false},
    {"application.datapath.ini", "application.datapath", "ini", -1, 1, true},
    {"application.dir.json", "application.dir", "json", 0, 0, false},
    {"application.datapath.json", "application.datapath", "json", -1, 2, true},
};

// A failed automatic save goes to the framework log, or to the event log before the logger is
// up: the change stays in memory only, so it must not pass unnoticed.
std::shared_ptr<FileConfiguration> ReportingFailedSaves(std::shared_ptr<FileConfiguration> file,
                                                        const std::string& eventSource) {
  // The event source is captured by value because the handler outlives this call.
  file->SetSaveFailureHandler([eventSource](const std::string& path, const std::string& key,
                                            const std::exception& error) {
    const std::string text = "Vorlan FileConfiguration Save Fail file:" + path + " key:" + key +
                             " error:" + error.what();
    if (GetLogSink()) {
      VORLAN_LOG(3, "Vorlan::FileConfiguration::Save") << text;
    } else {
      ReportEventLog(eventSource, 0, text, 3);
    }
  });
  return file;
}

std::shared_ptr<FileConfiguration> MakeFileConfiguration(const std::string& path,
                                                         const std::string& extension,
                                                         bool ignoreOpenError,
                                                         const std::string& eventSource) {
  std::shared_ptr<FileConfiguration> file;
  // Whatever is not "json" is read as INI, so callers must settle the extension before they come
  // here.
  if (extension == "json") {
    file = std::make_shared<JsonFileConfiguration>(path, ignoreOpenError);
  } else {
    file = std::make_shared<IniFileConfiguration>(path, ignoreOpenError);
  }
  return ReportingFailedSaves(std::move(file), eventSource);
}

// The launch event's name after "Global\\": backslashes become "_", ASCII letters lower case.
std::string LaunchEventName(const std::string& configured) {
  // For example "Demo\Main" becomes "demo_main". A process that waits for the event must apply the
  // same change to find it.
  std::string name = configured;
  std::replace(name.begin(), name.end(), '\\', '_');
  ToLower(name);
  return name;
}

// What the plug-in and module loaders need of the application: the object they hand on, the
// configuration they read, and the at-exit registry's drop before a library is freed.
LibrarySearch::Host LoaderHost(Application* application, const Configuration& config) {
  // Hands out addresses, not copies: the result is good only while the application and its
  // configuration live.
  return {application, &config, &DropAtExitCallbacksOf};
}

}  // namespace

// ---- Set-up, accessors, destruction --------------------------------------------------------

Application::Application() : impl_(std::make_unique<ApplicationImpl>()) {
  // Taken first because GetUpTime counts from here; the layered configuration must also exist
  // before Setup adds layers to it.
  impl_->constructionNs = SteadyNowNs();
  impl_->config = std::make_unique<LayeredConfiguration>();
  Setup();
}

void Application::Setup() {
  // Both objects are kept in impl_ as well as in the layers, so this class can write to them
  // directly although their layers are added as not writeable.
  impl_->internalConfig = std::make_shared<MemoryConfiguration>();
  impl_->runModeConfig = std::make_shared<SwitchConfiguration>("", true);
  impl_->config->AddUnnamed(std::make_shared<MemoryConfiguration>(), true, -100);
  impl_->config->AddUnnamed(std::make_shared<EnvironmentConfiguration>(), false, 100);
  impl_->config->Add(impl_->internalConfig, "INTERNAL", false, 1);
  impl_->config->Add(impl_->runModeConfig, "RUNMODE", false, 1);
  // Must come before the first WriteEventLog, which uses the base name found here as its source,
  // and before the defaults, which refer to the keys it sets.
  CacheApplicationPath();
  WriteEventLog("Vorlan CacheApplicationPath", 1);
  GenerateDefaultConfig();
  WriteEventLog("Vorlan GenerateDefaultConfig", 1);
  SetUnixStyleOptions(false);
  // Published last, so a thread that reads the pointer finds the paths and defaults in place.
  g_application.store(this, std::memory_order_release);
  WriteEventLog("Vorlan Setup Complete", 1);
}

// For "/opt/demo/demo.v2.exe" the folder is "/opt/demo" and the base name "demo.v2": stem() drops
// only the last extension.
void Application::CacheApplicationPath() {
  const fs::path executable = fs::u8path(GetApplicationPath());
  impl_->path = executable.u8string();
  impl_->dir = executable.parent_path().u8string();
  impl_->baseName = executable.stem().u8string();
  // Recorded now because the current directory can change during the run.
  impl_->launchDir = fs::current_path().u8string();

  Configuration& internal = *impl_->internalConfig;
  internal.SetString("application.path", impl_->path);
  internal.SetString("application.dir", impl_->dir);
  internal.SetString("application.basename", impl_->baseName);
  // The name, base name and configuration name start out equal but are separate keys:
  // SetConfigName changes the last one alone.
  internal.SetString("application.name", impl_->baseName);
  internal.SetString("application.launchdir", impl_->launchDir);
  internal.SetString("application.configname", impl_->baseName);
  internal.SetString("application.version", GetFileVersion().ToString());
  internal.SetString("application.product-version", GetProductVersion().ToString());
  internal.SetString("application.pid", std::to_string(CurrentProcessId()));
}

void Application::GenerateDefaultConfig() {
  Configuration& internal = *impl_->internalConfig;
  internal.SetString("application.company", "tavro");
  // The SYSTEM account gets the machine-wide data folder, other accounts their own. The comparison
  // is exact, including letter case.
  const bool isSystem = GetCurrentUserName() == "SYSTEM";
  internal.SetString("application.datapath",
                     isSystem ? "${system.env.programdata}/${application.company}/${application.basename}"
                              : "${system.env.appdata}/${application.company}/${application.basename}");
  internal.SetString("log.path", "${application.datapath}/log");
  // Read through the layered configuration, so this key holds the data folder as it stands now,
  // whereas log.path above stores a reference to application.datapath. The layers must therefore
  // already be in place.
  internal.SetString("crash.path", impl_->config->GetString("application.datapath"));
  internal.SetString("crash.appendfile", "${log.path}/${application.name}.log");
  internal.SetString("module.dir", "${application.dir}/module");
  internal.SetString("module.suffix", "_vmodule");
  internal.SetString("dynamicsystem.suffix", "_vsystem");
  // Gives the run mode a value from construction on; AutoLoadConfigFile works it out again before
  // the files are read.
  DetermineRunMode();
  // "launchsingal" and "singal" are the key and name the configuration files and other
  // programs already use: kept as spelled.
  internal.SetString("application.launchsingal", "${application.basename}_launch_singal");
}

void Application::WriteEventLog(const std::string& text, int level) {
  // The source is the executable's base name, which is empty until CacheApplicationPath has run.
  ReportEventLog(impl_->baseName, 0, text, level);
}

Application::~Application() {
  WriteEventLog("Vorlan Application Destroy", 1);
  // Withdrawn before anything is taken apart, so a console event that arrives from now on finds no
  // application.
  g_application.store(nullptr, std::memory_order_release);
  // After a completed Uninit these lists are already empty; this covers an application that never
  // ran or whose Uninit threw. Subsystem references go before the loaders are cleared, because the
  // code behind a plug-in's objects lies in its library.
  impl_->subsystems.clear();
  impl_->custom.Clear();
  impl_->internal.Clear();
  impl_->core.Clear();
  // A plug-in whose BeforeUnload threw in Uninit is still listed and throws again here; a
  // destructor must not let that out. The loaders free what is left when they are destroyed.
  for (SubsystemLoader* loader : {&impl_->customLoader, &impl_->internalLoader, &impl_->coreLoader}) {
    try {
      // The try block is inside the loop, so one loader that throws does not keep the next from
      // being cleared.
      loader->Clear();
    } catch (...) {
    }
  }
}

// The pointers returned here and below still belong to the application and end with it.
Configuration* Application::GetInternalConfig() { return impl_->internalConfig.get(); }
LayeredConfiguration* Application::GetConfig() { return impl_->config.get(); }
SwitchConfiguration* Application::GetRunModeConfig() { return impl_->runModeConfig.get(); }
std::vector<std::shared_ptr<Subsystem>>& Application::GetSubsystems() { return impl_->subsystems; }
std::vector<std::string>& Application::GetArgs() { return impl_->args; }
std::string Application::GetBaseName() { return impl_->baseName; }
std::string Application::GetPath() { return impl_->path; }
std::string Application::GetDir() { return impl_->dir; }

// Whole milliseconds on the steady clock: 1,999,999 ns gives 1. Changes to the system time have no
// effect.
int64_t Application::GetUpTime() { return (SteadyNowNs() - impl_->constructionNs) / 1000000; }

// To take part in option definition and the whole life cycle, a subsystem must be added before
// Run.
void Application::AddInternalSubsystem(std::shared_ptr<Subsystem> subsystem) {
  impl_->internal.Add(std::move(subsystem));
}

void Application::AddCustomSubsystem(std::shared_ptr<Subsystem> subsystem) {
  impl_->custom.Add(std::move(subsystem));
}

void Application::SetUnixStyleOptions(bool unixStyle) { impl_->unixStyle = unixStyle; }
// Mode 1 adds the INI file in the data folder even when it is missing, mode 2 the JSON file, and 0
// neither. AutoLoadConfig reads it, so set it before or in OnBeforeLoadConfig.
void Application::SetConfigCreateMode(int mode) { impl_->configCreateMode = mode; }
void Application::SetConfigName(const std::string& name) {
  // The name has no extension: "demo" stands for demo.ini and demo.json. It takes effect only if
  // set before the files are loaded.
  impl_->internalConfig->SetString("application.configname", name);
}

void Application::Terminate() { impl_->terminate.SetAll(); }

void Application::WaitForTerminate() {
  // Installed here and not in Run, so an application whose Main never calls this does not have
  // console events turned into Terminate.
  Platform::SetConsoleCtrlHandler(&ConsoleCtrlHandler, true);
  impl_->terminate.Wait();
}

std::vector<std::shared_ptr<ModuleBase>> Application::GetModules() {
  return impl_->moduleLoader.GetModules();
}

std::shared_ptr<Subsystem> Application::GetSubsystem(const std::string& name) {
  // Searched from custom to core, so a custom subsystem hides an internal or core one of the same
  // name. The result is null when no manager knows the name.
  if (auto found = impl_->custom.Find(name)) return found;
  if (auto found = impl_->internal.Find(name)) return found;
  return impl_->core.Find(name);
}

std::map<std::string, SubsystemCost> Application::GetSubsystemNames() {
  std::map<std::string, SubsystemCost> names;
  for (const SubsystemManager* manager : {&impl_->core, &impl_->internal, &impl_->custom}) {
    // insert keeps the entry that is already there, so for a name held by two managers the cost
    // from core wins over internal, and internal over custom.
    for (const auto& entry : manager->GetCosts()) names.insert(entry);
  }
  return names;
}

// Asks the layers, not just the environment's value, so a configuration file can have its say.
std::string Application::GetRunMode() { return impl_->config->GetString("application.runmode"); }

// ---- Configuration files and run mode -------------------------------------------------------

bool FindConfigFile(const std::string& folder, const std::string& name,
                    const std::string& extension, std::string& path) {
  // Filled in even when the file is missing: AutoLoadConfig uses the path to add a layer for a
  // file yet to be created.
  path = JoinPath(folder, name + "." + extension);
  std::error_code ec;
  // With the error code form, a folder that cannot be examined counts as a missing file instead of
  // throwing.
  return fs::exists(fs::u8path(path), ec);
}

bool IsFileWriteable(const std::string& path) {
  try {
    const fs::path file = fs::u8path(path);
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone counts as existing
    // and goes to the open test, which then fails, rather than to the creation test.
    if (fs::exists(fs::symlink_status(file, ec))) {
      // Opening for both input and output neither truncates nor creates, so the probe leaves the
      // content as it was.
      std::fstream probe(file, std::ios::in | std::ios::out | std::ios::binary);
      return probe.is_open();
    }
    // Exclusive creation: a file that another process makes meanwhile is never touched.
    std::FILE* created = std::fopen(file.c_str(), "wbx");
    if (!created) return false;
    std::fclose(created);
    // The probe must leave nothing behind, or the missing file would later be found as an empty
    // one. A failed removal does not change the answer.
    fs::remove(file, ec);
    return true;
  } catch (...) {
    // A path that cannot be converted or examined is reported as not writeable, so callers need no
    // handling of their own.
    return false;
  }
}

void Application::DetermineRunMode() {
  std::string runMode;
  if (impl_->config->GetBool("application.runAsService", false)) {
    // A service asks for the user's variable first, with the process's own variable as the
    // default.
    runMode = GetEnvForUser("runmode", GetEnv("runmode", ""));
  } else {
    runMode = GetEnv("runmode", "");
  }
  // Lower case makes "Debug" and "debug" select the same mode.
  ToLower(runMode);
  impl_->internalConfig->SetString("application.runmode", runMode);
  // The key and the switch must change together, since GetRunMode reads the key while the RUNMODE
  // layer follows the switch.
  impl_->runModeConfig->Switch(runMode);
}

void Application::AutoLoadConfigFile() {
  // Repeated after construction because application.runAsService may have been set since, which
  // changes where the mode is looked up.
  DetermineRunMode();
  // The last point at which a derived class can change the configuration name, create mode or data
  // folder before they are used.
  OnBeforeLoadConfig();
  // The folder must exist before the files are probed: in a missing folder the creation test
  // fails, and a new file's layer would be added as not writeable.
  CreateDirectories(impl_->config->GetString("application.datapath"));
  AutoLoadConfig();
  // A file just loaded may set application.runmode, so the switch follows the value the layers
  // give now.
  impl_->runModeConfig->Switch(impl_->config->GetString("application.runmode", ""));
  WriteEventLog("Vorlan AutoLoadConfigFile Complete", 1);
  CheckWaitDebug();
  OnAfterLoadConfig();
}

void Application::AutoLoadConfig() {
  for (const FileLayer& layer : kFileLayers) {
    // Inside the loop, so a file with a syntax error is reported and skipped while the remaining
    // layers still load. Other exceptions leave the loop and end the loading.
    try {
      // Looked up anew for each layer, so a file already added can affect where the next one is
      // sought.
      const std::string folder = impl_->config->GetString(layer.folderKey);
      const std::string name = impl_->config->GetString("application.configname");
      std::string path;
      const bool exists = FindConfigFile(folder, name, layer.extension, path);
      // Example: with mode 1 and no demo.ini in the data folder, 1 equals the layer's mode and the
      // layer is added; the JSON layer, with 2, is skipped.
      const bool create = layer.createMode != 0 && layer.createMode == impl_->configCreateMode;
      if (!exists && !create) continue;
      WriteEventLog("Vorlan Auto LoadConfig " + path, 1);
      const bool writeable = IsFileWriteable(path);
      impl_->config->Add(
          MakeFileConfiguration(path, layer.extension, layer.ignoreOpenError, impl_->baseName),
          layer.label, writeable, layer.priority);
    } catch (const SyntaxException& e) {
      WriteEventLog("Vorlan Auto LoadConfig Exception:" + e.GetDisplayText(), 2);
    }
  }
}

std::vector<std::string> Application::FindConfigFiles(const std::string& name,
                                                      const std::string& extension) {
  std::vector<std::string> paths;
  // The executable's folder comes first, and missing files are left out, so the result holds from
  // zero to two paths.
  for (const char* folderKey : {"application.dir", "application.datapath"}) {
    std::string path;
    if (FindConfigFile(impl_->config->GetString(folderKey), name, extension, path)) {
      paths.push_back(path);
    }
  }
  return paths;
}

void Application::LoadConfigFile(const std::string& path, const std::string& label,
                                 int priority) {
  std::error_code ec;
  // A missing file is passed over without an error.
  if (!fs::exists(fs::u8path(path), ec)) return;
  const bool writeable = IsFileWriteable(path);
  for (const char* extension : {"json", "ini"}) {
    // The extension picks the format, and a path with neither ending adds nothing. A syntax error
    // is not caught here, unlike in AutoLoadConfig.
    if (!EndsWith(path, std::string(".") + extension)) continue;
    impl_->config->Add(MakeFileConfiguration(path, extension, false, impl_->baseName), label,
                       writeable, priority);
  }
}

void Application::LoadConfigFiles(const std::string& name, const std::string& label,
                                  int priority) {
  // Up to four files are added under one label and priority, JSON before INI, and for each format
  // the executable's folder before the data folder.
  for (const char* extension : {"json", "ini"}) {
    for (const std::string& path : FindConfigFiles(name, extension)) {
      impl_->config->Add(MakeFileConfiguration(path, extension, false, impl_->baseName), label,
                         IsFileWriteable(path), priority);
    }
  }
}

void Application::CheckWaitDebug() {
  if (!impl_->config->GetBool("application.waitdebug", false)) return;
  // This platform offers no debugger query to wait on: the wait is only announced.
  VORLAN_LOG(1, "Vorlan::Application::CheckWaitDebug") << "Wait Debug";
}

// ---- Command line ---------------------------------------------------------------------------

int Application::Run(const std::vector<std::string>& args) {
  impl_->runStartNs = SteadyNowNs();
  DefineOptions();
  // Option callbacks run before any configuration file is loaded, so they can still choose the
  // configuration name or the create mode.
  ProcessOptions(args);
  return RunMain();
}

int Application::Run() { return Run(std::vector<std::string>()); }

int Application::Run(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  // A null entry becomes an empty string, which keeps the later arguments at their positions.
  for (int i = 0; i < argc; ++i) args.push_back(WideToUtf8(argv[i] ? argv[i] : L""));
  return Run(args);
}

int Application::Run(int argc, char** argv) {
  std::vector<std::string> args;
  // Converted at the entrance because the code behind it treats strings as UTF-8.
  for (int i = 0; i < argc; ++i) args.push_back(MultiByteToUtf8(argv[i] ? argv[i] : ""));
  return Run(args);
}

void Application::DefineOptions() {
  // Init adds the built-in and folder subsystems later, so only those added before Run are asked
  // here. The application's own options come last.
  impl_->core.DefineOptions(impl_->options);
  impl_->internal.DefineOptions(impl_->options);
  impl_->custom.DefineOptions(impl_->options);
  OnDefineOptions(impl_->options);
}

// Meant for an option callback: the loop in ProcessOptions ends after the current argument, and
// the check for required options is skipped.
void Application::StopOptionsProcessing() { impl_->stopOptionsProcessing = true; }

void Application::ProcessOptions(const std::vector<std::string>& args) {
  std::vector<std::string> rest(args);
  // The first element is taken to be the program's name, so a caller that passes its own vector to
  // Run must put something there.
  if (!rest.empty()) rest.erase(rest.begin());
  if (!rest.empty()) {
    Configuration& internal = *impl_->internalConfig;
    // Numbering continues from earlier calls: with 2 recorded and 3 new arguments, argc becomes 5
    // and the new ones are argv[2] to argv[4].
    const int recorded = internal.GetInt("application.argc", 0);
    internal.SetInt("application.argc", recorded + static_cast<int>(rest.size()));
    for (size_t i = 0; i < rest.size(); ++i) {
      internal.SetString("application.argv[" + std::to_string(recorded + i) + "]", rest[i]);
    }
    impl_->args.insert(impl_->args.end(), rest.begin(), rest.end());
  }
  try {
    OptionProcessor processor(impl_->options);
    processor.SetUnixStyle(impl_->unixStyle);
    // The index moves only past arguments that are not options. Erasing an option shifts the next
    // argument into its place, so option, word, option leaves just the word, and the second option
    // is still seen.
    for (size_t i = 0; i < rest.size() && !impl_->stopOptionsProcessing;) {
      std::string name;
      std::string value;
      if (processor.Process(rest[i], name, value)) {
        // An argument can be consumed without yielding a name; it is then removed and no callback
        // runs.
        if (!name.empty()) HandleOption(name, value);
        rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    if (!impl_->stopOptionsProcessing) processor.CheckRequired();
    // What is left goes to Main: words that are not options, and everything unread when processing
    // was stopped early.
    impl_->leftArgs.insert(impl_->leftArgs.end(), rest.begin(), rest.end());
  } catch (const FrameworkException& e) {
    // Written to the event log as well because the log sink is not set until Init. The rethrow
    // ends Run before any configuration file is loaded.
    WriteEventLog("Vorlan Process Option Exception:" + e.GetDisplayText(), 3);
    VORLAN_LOG(3, "Vorlan::Application::ProcessOptions")
        << "Process Option Exception:" << e.GetDisplayText();
    throw;
  }
}

void Application::HandleOption(const std::string& name, const std::string& value) {
  const Option& option = impl_->options.GetOption(name, false);
  // An option without a callback is still consumed, with no effect here.
  if (auto callback = option.GetCallback()) callback(name, value);
}

// ---- Run sequence ---------------------------------------------------------------------------

int Application::RunMain() {
  // Runs outside Step, so its exceptions leave Run whatever application.stepexception says: that
  // key is read only afterwards, so that a file can set it.
  AutoLoadConfigFile();
  const bool catchExceptions = impl_->config->GetBool("application.stepexception", true);
  Step([this] { Init(); }, "Application Init", catchExceptions, true);
  Step([this] { Start(); }, "Application Start", catchExceptions, true);

  impl_->mainStartNs = SteadyNowNs();
  int exitCode = 0;
  if (catchExceptions) {
    try {
      exitCode = Main(impl_->leftArgs);
      VORLAN_LOG(1, "Vorlan::Application::RunMain") << "Application Main Complete code:" << exitCode;
    } catch (const std::exception& e) {
      WriteEventLog(std::string("Application Main Exception:") + e.what(), 3);
      VORLAN_LOG(3, "Vorlan::Application::RunMain") << "Application Main Exception :" << e.what();
      // Execution goes on to Stop and Uninit, and 70 is returned once they are done.
      exitCode = kMainFailureExitCode;
    } catch (...) {
      // "Unkonw": the spelling log readers match on; kept.
      WriteEventLog("Application Main Unkonw Exception", 3);
      VORLAN_LOG(3, "Vorlan::Application::RunMain") << "Application Main Unkonw Exception";
      exitCode = kMainFailureExitCode;
    }
  } else {
    // With catching switched off, an exception from Main leaves Run at once, and neither Stop nor
    // Uninit is reached.
    exitCode = Main(impl_->leftArgs);
    VORLAN_LOG(1, "Vorlan::Application::RunMain") << "Application Main Complete code:" << exitCode;
  }

  // A failure here or in Uninit is only logged: Uninit follows a failed Stop, and the exit code
  // from Main stands.
  Step([this] { Stop(); }, "Application Stop", catchExceptions, false);
  Step([this] { Uninit(); }, "Application Uninit", catchExceptions, false);
  return exitCode;
}

void Application::Step(const std::function<void()>& step, const std::string& name,
                       bool catchExceptions, bool exitOnFailure) {
  if (!catchExceptions) {
    step();
    return;
  }
  try {
    step();
    // Returning here means the code after the handlers is reached only by a failed step.
    return;
  } catch (const std::exception& e) {
    WriteEventLog(name + " Exception:" + e.what(), 3);
    VORLAN_LOG(3, "Vorlan::Application::Step") << name << " Exception :" << e.what();
  } catch (...) {
    // "Unkonw": the spelling log readers match on; kept.
    WriteEventLog(name + " Unkonw Exception", 3);
    VORLAN_LOG(3, "Vorlan::Application::Step") << name << " Unkonw Exception";
  }
  // Worker threads of the runtime and the plug-ins may still run: end the process without
  // tearing down the statics they use.
  if (exitOnFailure) ExitProcessOrderly(kStepFailureExitCode);
}

void Application::Init() {
  // Held in local variables because both must work before the managers initialise the rest.
  auto logger = std::make_shared<LoggerSystem>();
  auto singleton = std::make_shared<SingletonSystem>();
  impl_->core.Add(logger);
  impl_->core.Add(singleton);
  impl_->internal.Add(std::make_shared<ThreadPoolSystem>());
  impl_->internal.Add(std::make_shared<TimerSystem>());
  impl_->internal.Add(std::make_shared<MessageBusSystem>());
  impl_->internal.Add(std::make_shared<RpcDiscoverSystem>());

  // First of all, so a second instance that has to stop does so before it opens the log or loads a
  // plug-in. The log comes next, and its sink must be set before the first log line below.
  singleton->Initialize(*impl_->config);
  logger->Initialize(*impl_->config);
  SetLogSink(logger->GetLogCallback());

  // The members are references, so the loop fills the loaders and managers in impl_ and not
  // copies.
  struct Folder {
    const char* name;
    SubsystemLoader& loader;
    SubsystemManager& manager;
  } folders[] = {{"coreSystem", impl_->coreLoader, impl_->core},
                 {"internalSystem", impl_->internalLoader, impl_->internal},
                 {"customSystem", impl_->customLoader, impl_->custom}};
  for (Folder& folder : folders) {
    folder.loader.Load(JoinPath(impl_->dir, folder.name), LoaderHost(this, *impl_->config));
    // Plug-in subsystems are added behind the built-in ones, and before the manager is
    // initialised, so they go through the same steps.
    for (auto& subsystem : folder.loader.GetSubsystems()) folder.manager.Add(subsystem);
  }
  VORLAN_LOG(1, "Vorlan::Application::Init") << "System Load Complete";
  OnAfterSystemLoad();
  LogBasicInfo();

  // The logger and the singleton have already been initialised above; a further call to either
  // just returns true.
  impl_->core.Initialize(*impl_->config);
  impl_->internal.Initialize(*impl_->config);
  if (IsApmAvailable()) {
    // The component may still be null although it is reported as available, and the reporters then
    // stay as they are.
    if (Component::Apm* apm = GetApm()) {
      SetCostReporter(apm->GetCostCallback());
      SetAuxReporter(apm->GetAuxCallback());
    }
  }
  OnAfterInternalSystemInit();
  VORLAN_LOG(1, "Vorlan::Application::Init") << "Internal SubSystem Init Complete";
  // Modules are loaded before the custom subsystems are initialised, but their own Init waits
  // until all three managers are done.
  impl_->moduleLoader.Load(LoaderHost(this, *impl_->config));
  VORLAN_LOG(1, "Vorlan::Application::Init") << "Module Load Complete";
  OnAfterModuleLoad();
  impl_->custom.Initialize(*impl_->config);
  for (const SubsystemManager* manager : {&impl_->core, &impl_->internal, &impl_->custom}) {
    const auto& list = manager->GetSubsystems();
    // Filled only now, so GetSubsystems gives an empty list in the earlier hooks;
    // OnAfterSystemInit is the first to see it complete.
    impl_->subsystems.insert(impl_->subsystems.end(), list.begin(), list.end());
  }
  OnAfterSystemInit();
  VORLAN_LOG(1, "Vorlan::Application::Init") << "SubSystem Init Complete";
  impl_->moduleLoader.Init();
  VORLAN_LOG(1, "Vorlan::Application::Init") << "Module Init Complete";
  impl_->core.AfterModuleInit();
  impl_->internal.AfterModuleInit();
  impl_->custom.AfterModuleInit();
  OnAfterInit();
}

void Application::Start() {
  OnBeforeSystemStart();
  impl_->core.Start();
  impl_->internal.Start();
  VORLAN_LOG(1, "Vorlan::Application::Start") << "InternalSubSystem Start Complete";
  impl_->custom.Start();
  VORLAN_LOG(1, "Vorlan::Application::Start") << "SubSystem Start Complete";
  OnAfterSystemStart();
  // Modules start after all subsystems and are stopped before them, so the subsystems they use are
  // running throughout.
  impl_->moduleLoader.Start();
  VORLAN_LOG(1, "Vorlan::Application::Start") << "Module Start Complete";
  OnAfterModuleStart();
  // Sent once the modules have started, so a process waiting on the event does not go ahead too
  // early. The AfterModuleStart and AfterStart calls still follow it.
  PostLaunchSignal();
  impl_->core.AfterModuleStart();
  impl_->internal.AfterModuleStart();
  impl_->custom.AfterModuleStart();
  impl_->moduleLoader.AfterStart();
}

void Application::Stop() {
  // Withdrawn before anything stops, so other processes no longer see the application as launched
  // while it shuts down.
  PostShutdownSignal();
  OnBeforeModuleStop();
  impl_->moduleLoader.Stop();
  VORLAN_LOG(1, "Vorlan::Application::Stop") << "Module Stop Complete";
  OnAfterModuleStop();
  // Custom subsystems stop while the internal ones, such as the thread pool and the bus, are still
  // running.
  impl_->custom.Stop();
  VORLAN_LOG(1, "Vorlan::Application::Stop") << "SubSystem Stop Complete";
  impl_->internal.Stop();
  impl_->core.Stop();
  VORLAN_LOG(1, "Vorlan::Application::Stop") << "InternalSubSystem Stop Complete";
  OnAfterSystemStop();
}

void Application::Uninit() {
  impl_->moduleLoader.UnInit();
  VORLAN_LOG(1, "Vorlan::Application::Uninit") << "Module UnInit Complete";
  impl_->custom.Uninitialize();
  VORLAN_LOG(1, "Vorlan::Application::Uninit") << "SubSystem UnInit Complete";
  // Mirrors Init, where the modules were loaded before the custom subsystems were initialised: the
  // libraries stay until those are uninitialised.
  impl_->moduleLoader.Unload();
  VORLAN_LOG(1, "Vorlan::Application::Uninit") << "Module UnLoad Complete";
  impl_->internal.Uninitialize();
  VORLAN_LOG(1, "Vorlan::Application::Uninit") << "InternalSubSystem UnInit Complete";
  // Read and logged before the core manager is uninitialised, because the logger is one of its
  // subsystems and this is the last line it can take.
  const std::string name = impl_->config->GetString("application.name");
  const bool service = impl_->config->GetBool("application.runAsService", false);
  VORLAN_LOG(1, "Vorlan::Application::Uninit")
      << "Exit " << (service ? "Service " : "Application ") << name;
  impl_->core.Uninitialize();
  // References are dropped before the loaders are cleared, so a plug-in's objects are not
  // destroyed after the code of their destructors has gone.
  impl_->subsystems.clear();
  impl_->custom.Clear();
  impl_->internal.Clear();
  impl_->core.Clear();
  impl_->customLoader.Clear();
  impl_->internalLoader.Clear();
  impl_->coreLoader.Clear();
}

// The default ignores the remaining arguments and blocks until Terminate is called; an override
// that returns by itself starts the shut-down.
int Application::Main(const std::vector<std::string>&) {
  WaitForTerminate();
  return 0;
}

// Empty defaults for derived classes to override. An exception from a hook called in Init, Start
// or Stop counts as a failure of that step, while OnDefineOptions and the two around configuration
// loading run outside a step, so theirs leave Run.
void Application::OnBeforeLoadConfig() {}
void Application::OnAfterLoadConfig() {}
void Application::OnAfterModuleLoad() {}
void Application::OnAfterInternalSystemInit() {}
void Application::OnAfterSystemInit() {}
void Application::OnBeforeSystemStart() {}
void Application::OnAfterSystemStart() {}
void Application::OnAfterModuleStop() {}
void Application::OnAfterSystemStop() {}
void Application::OnAfterSystemLoad() {}
void Application::OnAfterInit() {}
void Application::OnDefineOptions(OptionSet&) {}
void Application::OnAfterModuleStart() {}
void Application::OnBeforeModuleStop() {}

// ---- Launch and shut-down signals -----------------------------------------------------------

void Application::PostLaunchSignal() {
  // When this key is set the runtime neither creates nor sets the event. PostShutdownSignal tests
  // the same key.
  if (impl_->config->GetBool("application.customsingal", false)) {
    VORLAN_LOG(1, "Vorlan::Application::PostLaunchSignal") << "Custom Signal";
    return;
  }
  const std::string name = LaunchEventName(impl_->config->GetString("application.launchsingal"));
  // Every account may wait on the event; only this account and the system may change it.
  impl_->launchEvent = Platform::NamedEvent::Create(L"Global\\" + Utf8ToWide(name), true, true,
                                                   Platform::kSynchronize);
  // Without the event, start-up simply goes on unsignalled, and PostShutdownSignal later finds the
  // null pointer and returns.
  if (!impl_->launchEvent) return;
  VORLAN_LOG(1, "Vorlan::Application::PostLaunchSignal") << "PostLaunchSignal";
  impl_->launchEvent->Set();
  WriteEventLog("Vorlan LaunchSignal", 1);
}

void Application::PostShutdownSignal() {
  if (impl_->config->GetBool("application.customsingal", false)) {
    VORLAN_LOG(1, "Vorlan::Application::PostShutdownSignal") << "Custom Signal";
    return;
  }
  if (!impl_->launchEvent) return;
  VORLAN_LOG(1, "Vorlan::Application::PostShutdownSignal") << "PostShutdownSignal";
  // Reset before the handle is released: a process that still has the event open would otherwise
  // go on seeing it as set.
  impl_->launchEvent->Reset();
  impl_->launchEvent.reset();
  WriteEventLog("Vorlan ShutdownSignal", 1);
}

// ---- Start-up banner ------------------------------------------------------------------------

void Application::LogBasicInfo() {
  Configuration& config = *impl_->config;
  std::string runMode = GetRunMode();
  // Only the banner shows this word; the configuration keeps the empty run mode.
  if (runMode.empty()) runMode = "DEFAULT";
  const char* kFunction = "Vorlan::Application::LogBasicInfo";
  const bool service = config.GetBool("application.runAsService", false);
  VORLAN_LOG(1, kFunction) << "Launcher " << (service ? "Service " : "Application ")
                           << config.GetString("application.name");
  VORLAN_LOG(1, kFunction) << "Version: [" << config.GetString("application.product-version", "0.0.0.0")
                           << "-" << config.GetString("application.version", "0.0.0.0") << "]";
  VORLAN_LOG(1, kFunction) << "Os: " << config.GetString("system.fullname");
  // When the process is not found, the banner still shows the right process id but gives 0 for the
  // parent and the session.
  std::shared_ptr<Process> process = Process::Find(CurrentProcessId());
  VORLAN_LOG(1, kFunction) << "PID: " << (process ? process->GetId() : CurrentProcessId());
  VORLAN_LOG(1, kFunction) << "Parent PID: " << (process ? process->GetParentId() : 0);
  if (auto token = GetCurrentProcessToken()) {
    auto user = GetTokenUser(*token);
    // The line is left out unless the lookup gave a zero status and a user record; the rest of the
    // banner does not depend on it.
    if (!user.first && user.second) {
      VORLAN_LOG(1, kFunction) << "Launcher User: " << user.second->domain << "/"
                               << user.second->name;
    }
  }
  VORLAN_LOG(1, kFunction) << "Session: " << (process ? process->GetSessionId() : 0);
  VORLAN_LOG(1, kFunction) << "runmode: " << runMode << " mode";
  VORLAN_LOG(1, kFunction) << "Launcher WorkDir : " << config.GetString("application.launchdir");
  VORLAN_LOG(1, kFunction) << "Launcher ExcutePath : " << config.GetString("application.path");
  // The program's name was removed in ProcessOptions, so index 0 is the first real argument.
  const std::vector<std::string>& args = GetArgs();
  for (size_t i = 0; i < args.size(); ++i) {
    VORLAN_LOG(1, kFunction) << "Launcher Arguments [" << i << "]:[" << args[i] << "]";
  }
  for (const NetworkAdapter& adapter : GetNetworkAdapters()) {
    VORLAN_LOG(1, kFunction) << AdapterLine(adapter);
  }
}

}  // namespace Vorlan

// Null until set-up has finished and again once the destructor has begun. The acquire load pairs
// with the release store in Setup; the pointer does not keep the application alive.
Vorlan::Application* ___GetGlobalApplication___() {
  return Vorlan::g_application.load(std::memory_order_acquire);
}
