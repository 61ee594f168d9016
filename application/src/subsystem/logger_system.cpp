#include "application/subsystem/logger_system.h"

#include <filesystem>
#include <system_error>

#include "application/application/application.h"
#include "foundation/config/layered_configuration.h"
#include "foundation/string/string_convert.h"
#include "foundation/system/event_log.h"
#include "platform/logging/mlog.h"

namespace Vorlan {

namespace {
constexpr uint32_t kDefaultMaxSizeMb = 100;
constexpr int kKeptLogFiles = 10;

// Trace lines (a line per picture, raw messages) are for the dev and test run modes: a release
// log keeps the live's events only, so it does not grow with the length of a live.
bool WritesTraceLines(const std::string& runMode) {
  return runMode.find("dev") != std::string::npos || runMode.find("test") != std::string::npos;
}

}  // namespace

const char* LoggerSystem::GetName() const { return "LoggerSystem"; }

bool LoggerSystem::Initialize(Configuration& config) {
  if (attempted_) return true;
  attempted_ = true;

  const std::string logPath = config.GetString("log.path");
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::u8path(logPath), ignored);
  const uint32_t maxSize = config.GetUInt("log.maxsize", kDefaultMaxSizeMb);
  const std::string baseName = config.GetString("application.basename");
  const std::string name = Utf8ToMultiByte(baseName);
  const std::string directory = Utf8ToMultiByte(logPath);
  SetTraceLogging(WritesTraceLines(config.GetString("application.runmode", "")));
  if (InitLogger(name, directory, maxSize, kKeptLogFiles) == 0) started_ = true;

  LogMessage(__FILE__, __LINE__, "Vorlan::LoggerSystem::Initialize", 1).stream()
      << "log Initialize:" << logPath;
  ReportEventLog(baseName, 0, "Vorlan log init", 1);
  return true;
}

void LoggerSystem::Uninitialize() {
  if (started_) ReleaseLogger();
  std::string source;
  if (Application* application = ___GetGlobalApplication___()) {
    source = application->GetConfig()->GetString("application.basename", "");
  }
  ReportEventLog(source, 0, "Vorlan log uninit", 1);
}

LogCallback LoggerSystem::GetLogCallback() { return &MlogHappened; }

}  // namespace Vorlan
