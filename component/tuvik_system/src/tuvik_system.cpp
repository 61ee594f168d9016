/*
 * Keeps two maps of event reports, one by configured instance name and one by loaded module name.
 * Initialize fills the first from the "tuvik" section, sends the startup events and remembers
 * which entry the modules take their settings from; AfterModuleInit uses that entry to fill the
 * second. Stop sends what is pending, and Uninitialize shuts the reports down and drops them. The
 * lookup and property calls work on whatever the maps hold at that moment, so a property added
 * before AfterModuleInit does not reach the module reports.
 */
#include "tuvik_system.h"

#include <vector>

#include "application/application/application.h"
#include "application/component/logger.h"
#include "application/module/module_base.h"
#include "application_base/log/log_line.h"
#include "component/dynamic_subsystem/component_getters.h"
#include "component/dynamic_subsystem/plugin_exports.h"
#include "foundation/config/configuration_view.h"
#include "foundation/config/layered_configuration.h"
#include "foundation/exception/framework_exception.h"
#include "foundation/version.h"

namespace Vorlan {

namespace {

constexpr char kDefaultVersion[] = "1.0.0.0";

// A key counts only when it holds at least one value.
bool Present(const Configuration& view, const std::string& key) {
  std::vector<std::string> values;
  return view.Has(key) && view.GetRawArray(key, values) && !values.empty();
}

// Init runs before the tid and any property is set; the callers then add their properties and
// limits to the finished report.
std::shared_ptr<TuvikReport> MakeReport(const std::string& id, const std::string& version,
                                        const std::string& tid) {
  auto report = std::make_shared<TuvikReport>();
  report->Init(id, version);
  report->SetTid(tid);
  return report;
}

// A limit that is not configured is not set at all, so the report keeps the one it has from the
// library.
void ApplyLimits(const Configuration& view, TuvikReport& report) {
  if (Present(view, "cachemax")) report.SetCacheReportLimit(view.GetUInt("cachemax"));
  if (Present(view, "cachefaildata_upper_limit"))
    report.SetCacheFailDataLimit(view.GetUInt("cachefaildata_upper_limit"));
}

}  // namespace

// Keeps the length: "ABCDEF" gives "**CDEF", while "ABCD" is no longer than the visible part and
// gives "****".
std::string MaskForLog(const std::string& text) {
  if (text.size() <= 4) return std::string(text.size(), '*');
  return std::string(text.size() - 4, '*') + text.substr(text.size() - 4);
}

TuvikSystem::TuvikSystem(Application* application) : DynamicSubsystem(application) {}
TuvikSystem::~TuvikSystem() = default;

// Returns true when the section has any key, even if no entry has an id; then no report exists and
// AfterModuleInit does nothing.
bool TuvikSystem::Initialize(Configuration& config) {
  const char* kFunction = "Vorlan::TuvikSystem::Initialize";
  if (auto* logger = GetLogger()) SetLogSink(logger->GetLogCallback());
  std::vector<std::string> names;
  config.Keys("tuvik", names);
  const std::string productVersion = config.GetString("application.product-version", "");
  const std::string version = config.GetString("application.version", "");
  const std::string mac = config.GetString("system.mac", "");
  std::string defaultName;
  for (const auto& name : names) {
    ConfigurationView view("tuvik." + name, config);
    if (!Present(view, "id")) continue;
    // The first entry with an id is the default until one marked "module" replaces it; of several
    // marked entries the last wins. With "a" plain and "b" marked, "a" gets an instance report and
    // "b" only lends its settings to the modules.
    if (defaultName.empty()) defaultName = name;
    if (view.GetBool("module", false)) {
      defaultName = name;
      continue;
    }
    const std::string id = view.GetString("id");
    const std::string reportVersion = view.GetString("version", kDefaultVersion);
    const std::string tid = Present(view, "tid") ? view.GetString("tid") : mac;
    auto report = MakeReport(id, reportVersion, tid);
    report->AddCommonProperties("exe_name", view.GetString("application.basename", ""));
    report->AddCommonProperties("exe_version", version);
    report->AddCommonProperties("product_version", productVersion);
    ApplyLimits(view, *report);
    instances_[name] = report;
    VORLAN_LOG(1, kFunction) << "Initialize Tuvik [" << name << "] id : " << id
                             << " version : " << reportVersion << " tid : " << MaskForLog(tid);
  }
  // A second pass, so each instance report is complete with properties and limits before its first
  // event goes out.
  for (const auto& entry : instances_) {
    entry.second->AddEvent("Startup");
    entry.second->PostDataForce();
  }
  defaultInstance_ = defaultName;
  return !names.empty();
}

// Needs defaultInstance_ from Initialize. Each module gets the same id, version, tid and limits
// and is told apart by its module_name and module_version properties.
void TuvikSystem::AfterModuleInit() {
  const char* kFunction = "Vorlan::TuvikSystem::AfterModuleInit";
  if (defaultInstance_.empty()) return;
  Application* application = GetApplication();
  Configuration& config = *application->GetConfig();
  const std::string productVersion = config.GetString("application.product-version", "");
  const std::string version = config.GetString("application.version", "");
  const std::string baseName = config.GetString("application.basename", "");
  ConfigurationView view("tuvik." + defaultInstance_, config);
  for (const auto& module : application->GetModules()) {
    const std::string id = view.GetString("id", "");
    const std::string reportVersion = view.GetString("version", kDefaultVersion);
    const std::string tid =
        Present(view, "tid") ? view.GetString("tid") : view.GetString("system.mac", "");
    auto report = MakeReport(id, reportVersion, tid);
    report->AddCommonProperties("exe_name", baseName);
    report->AddCommonProperties("exe_version", version);
    report->AddCommonProperties("product_version", productVersion);
    report->AddCommonProperties("module_name", module->GetName());
    report->AddCommonProperties("module_version", module->GetVersion().ToString());
    ApplyLimits(view, *report);
    // Keyed by module name, so a second module of the same name would replace the first one's
    // report.
    modules_[module->GetName()] = report;
    VORLAN_LOG(1, kFunction) << "Initialize Module Tuvik [" << module->GetName() << "] id : " << id
                             << " version : " << reportVersion << " tid : " << MaskForLog(tid);
  }
}

void TuvikSystem::Stop() {
  for (const auto& entry : instances_) entry.second->PostDataForce();
  for (const auto& entry : modules_) entry.second->PostDataForce();
}

// Each report is shut down while the maps still hold it. Pointers handed out by GetInstance must
// not be used after this, since the maps' references are released here.
void TuvikSystem::Uninitialize() {
  for (const auto& entry : instances_) entry.second->UnInit();
  for (const auto& entry : modules_) entry.second->UnInit();
  instances_.clear();
  modules_.clear();
}

// Finds both maps empty after Uninitialize; without that call it still releases the maps'
// references.
void TuvikSystem::BeforeUnload() {
  modules_.clear();
  instances_.clear();
}

// Instances win over modules, so a module that shares an instance's name cannot be reached here.
// The empty name takes the first key of the sorted map, which need not be defaultInstance_. The
// caller gets a bare pointer and must not delete it.
TuvikReport* TuvikSystem::GetInstance(const std::string& name) {
  auto found = instances_.find(name);
  if (found != instances_.end()) return found->second.get();
  if (name.empty() && !instances_.empty()) return instances_.begin()->second.get();
  found = modules_.find(name);
  if (found != modules_.end()) return found->second.get();
  throw NotFoundException(__FILE__, __LINE__, "TuvikInstance [" + name + "] not found");
}

void TuvikSystem::AddCommonProperties(const std::string& key, const std::string& value) {
  for (const auto& entry : instances_) entry.second->AddCommonProperties(key, value);
  for (const auto& entry : modules_) entry.second->AddCommonProperties(key, value);
}

void TuvikSystem::AddModuleCommonProperties(const std::string& key, const std::string& value) {
  for (const auto& entry : modules_) entry.second->AddCommonProperties(key, value);
}

}  // namespace Vorlan

VORLAN_DYNAMIC_SUBSYSTEM(Vorlan::TuvikSystem)
