#pragma once
// The framework's application object: one per process, built and run on the main thread. It owns
// the layered configuration with its built-in layers, the three subsystem managers (CORE,
// INTERNAL, CUSTOM), the plug-in and module loaders, the options and arguments, and the paths of
// the executable. Run drives the life cycle: options, configuration auto-load, then Init, Start,
// Main, Stop and Uninit under the step policy (`application.stepexception`).
//
// Plug-ins and modules reach the host only through the virtual operations below, so their order
// is part of the plug-in interface: keep it. The accessors may be used from any thread between
// the end of Init and the start of Uninit; Terminate from any thread at any time.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "application_base/subsystem/subsystem_manager.h"

// The executable's exports for the libraries loaded into the process.
#define VORLAN_EXECUTABLE_EXPORT extern "C" __attribute__((visibility("default")))

namespace Vorlan {

class Configuration;
class LayeredConfiguration;
class SwitchConfiguration;
class OptionSet;
class ModuleBase;
class ApplicationImpl;

class ApplicationBase {};

class Application : public ApplicationBase {
 public:
  // Runs the set-up; afterwards the object is the process's global application.
  Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  virtual ~Application();
  // Adds one configuration file (".json" or ".ini", letter case counts) as a layer; a missing
  // path or another extension adds nothing.
  virtual void LoadConfigFile(const std::string& path, const std::string& label, int priority);
  // Adds the files name.json, then name.ini, found beside the executable and in the data folder.
  virtual void LoadConfigFiles(const std::string& name, const std::string& label, int priority);
  virtual Configuration* GetInternalConfig();
  virtual std::string GetRunMode();
  // Searches CUSTOM, INTERNAL, then CORE; empty when none holds the name.
  virtual std::shared_ptr<Subsystem> GetSubsystem(const std::string& name);
  virtual std::vector<std::shared_ptr<Subsystem>>& GetSubsystems();
  virtual void AddCustomSubsystem(std::shared_ptr<Subsystem> subsystem);
  virtual std::vector<std::shared_ptr<ModuleBase>> GetModules();
  virtual LayeredConfiguration* GetConfig();
  virtual std::string GetBaseName();
  virtual std::string GetPath();
  virtual std::string GetDir();
  // Whole milliseconds since construction.
  virtual int64_t GetUpTime();
  // Ends the wait of WaitForTerminate, now and for every later wait.
  virtual void Terminate();
  virtual std::map<std::string, SubsystemCost> GetSubsystemNames();
  virtual SwitchConfiguration* GetRunModeConfig();
  virtual void SetUnixStyleOptions(bool unixStyle);
  // 0 loads only existing files; 1 also the data folder's INI layer, 2 its JSON layer.
  virtual void SetConfigCreateMode(int mode);
  virtual void SetConfigName(const std::string& name);
  // `args` includes the program path first. Returns the exit code.
  virtual int Run(const std::vector<std::string>& args);
  virtual int Run();
  virtual int Run(int argc, wchar_t** argv);
  virtual int Run(int argc, char** argv);
  // Every argument option processing saw, without the program path.
  virtual std::vector<std::string>& GetArgs();
  virtual void StopOptionsProcessing();
  virtual void OnBeforeLoadConfig();
  virtual void OnAfterLoadConfig();
  virtual void OnAfterModuleLoad();
  virtual void OnAfterInternalSystemInit();
  virtual void OnAfterSystemInit();
  virtual void OnBeforeSystemStart();
  virtual void OnAfterSystemStart();
  virtual void OnAfterModuleStop();
  virtual void OnAfterSystemStop();
  virtual void OnAfterSystemLoad();
  virtual void OnAfterInit();
  virtual void AddInternalSubsystem(std::shared_ptr<Subsystem> subsystem);
  virtual void OnDefineOptions(OptionSet& options);
  virtual void OnAfterModuleStart();
  virtual void OnBeforeModuleStop();
  // The application's own work; the base waits until Terminate and returns 0.
  virtual int Main(const std::vector<std::string>& args);
  virtual int RunMain();
  virtual void DefineOptions();
  virtual void ProcessOptions(const std::vector<std::string>& args);
  virtual void WaitForTerminate();

  void DetermineRunMode();
  void AutoLoadConfigFile();
  void AutoLoadConfig();
  void CheckWaitDebug();
  // The existing files name.extension beside the executable, then in the data folder.
  std::vector<std::string> FindConfigFiles(const std::string& name, const std::string& extension);
  void Init();
  void Start();
  void Stop();
  void Uninit();
  // Runs one step; with `catchExceptions` a failure is logged and, with `exitOnFailure`, ends
  // the process with code 69.
  void Step(const std::function<void()>& step, const std::string& name, bool catchExceptions,
            bool exitOnFailure);
  void HandleOption(const std::string& name, const std::string& value);
  void LogBasicInfo();
  void PostLaunchSignal();
  void PostShutdownSignal();

 private:
  void Setup();
  void CacheApplicationPath();
  void GenerateDefaultConfig();
  void WriteEventLog(const std::string& text, int level);

  std::unique_ptr<ApplicationImpl> impl_;
};

// Whether something exists at folder/name.extension; `path` receives that path (UTF-8).
bool FindConfigFile(const std::string& folder, const std::string& name,
                    const std::string& extension, std::string& path);
// Whether the file can be written: opened in place when it exists, else probed by creating it and
// removing it again. Never throws.
bool IsFileWriteable(const std::string& path);

}  // namespace Vorlan

// The global application: null before set-up has ended and once the destructor has begun.
VORLAN_EXECUTABLE_EXPORT Vorlan::Application* ___GetGlobalApplication___();
