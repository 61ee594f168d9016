#include "corvane.h"

#include <QApplication>
#include <QMetaObject>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "app_components.h"
#include "app_log.h"
#include "application/component/application_singleton.h"
#include "application/component/update.h"
#include "bus/common_error_msg.h"
#include "bus/topics.h"
#include "controller/controller_base.h"
#include "controller/controller_manager.h"
#include "controller/websocket_server_controller.h"
#include "deployment_settings.h"
#include "foundation/config/json_file_configuration.h"
#include "foundation/config/layered_configuration.h"
#include "foundation/config/memory_configuration.h"
#include "foundation/config/switch_configuration.h"
#include "foundation/exception/framework_exception.h"
#include "foundation/system/scope_guard.h"
#include "platform/os/console_control.h"
#include "platform/os/terminate.h"
#include "service/services.h"
#include "view/camera_preview.h"
#include "window_msg_notify.h"

namespace fs = std::filesystem;

namespace {

constexpr char kHardwareDisableKey[] = "encoder.hardware.disable";

// Every console event (SIGINT, SIGQUIT, SIGHUP, SIGTERM) ends the program the orderly way.
int OnConsoleEvent(uint32_t) {
  Vorlan::Application* application = ___GetGlobalApplication___();
  if (!application) return 0;
  application->Terminate();
  return 1;
}

// Takes an unusable hardware.json out of the way so that a fresh one can be written. A file is
// kept beside it as "<path>.bad" rather than deleted, since a user may have added keys by hand;
// anything else in its place is removed (a folder only when empty). Logs the outcome.
void DiscardHardwareFile(const std::string& path) {
  const fs::path file = fs::u8path(path);
  std::error_code ec;
  bool kept = false;
  if (fs::is_regular_file(file, ec)) {
    fs::rename(file, fs::u8path(path + ".bad"), ec);
    kept = !ec;
  }
  if (!kept) {
    ec.clear();
    fs::remove(file, ec);
  }
  APP_LOG(1, "Corvane::OnAfterInternalSystemInit")
      << "Delete result of " << path << ": " << ec.value() << " | " << ec.message();
  if (kept) APP_LOG(1, "Corvane::OnAfterInternalSystemInit") << "Kept it as " << path << ".bad";
}

std::atomic<bool> g_endingAfterDisplayLoss{false};

// Time for the front ends' error push and the closing streams to leave, and the most the whole
// end may take before the process goes all the same.
constexpr auto kEndGrace = std::chrono::seconds(1);
constexpr auto kEndLimit = std::chrono::seconds(10);

// Qt's xcb platform ends the process with exit(1) right after this warning when its connection
// breaks, on the thread that met it (the main thread, in its event loop). exit would run the
// static destructors under the running threads, so that thread hands over to the display-loss
// end and never returns to Qt.
QtMessageHandler g_previousQtHandler = nullptr;

void OnQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (g_previousQtHandler) {
    g_previousQtHandler(type, context, message);
  } else {
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
  }
  if (type != QtWarningMsg || !message.startsWith(QLatin1String("The X11 connection broke"))) return;
  const char* display = std::getenv("DISPLAY");
  EndAfterDisplayLoss(display ? display : "");
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

void EndAfterDisplayLoss(const std::string& display) {
  if (g_endingAfterDisplayLoss.exchange(true)) return;
  std::thread([display] {
    const char* kFunction = "EndAfterDisplayLoss";
    std::thread([] {
      std::this_thread::sleep_for(kEndLimit);
      APP_LOG(3, "EndAfterDisplayLoss") << "the end did not finish in time, exit now";
      Platform::TerminateCurrentProcess(kDisplayLostExitCode);
    }).detach();
    APP_LOG(3, kFunction) << "X display \"" << display << "\" lost: the program ends";
    Bus::PublishAsync(EVT_CAPTURE_ERROR, MakeCommonErrorMsg(ErrorCode::kDesktopCaptureError), nullptr);
    Bus::Publish(CMD_STOP_LIVE, std::make_shared<bool>(false), nullptr);
    std::this_thread::sleep_for(kEndGrace);
    APP_LOG(1, kFunction) << "exit with code " << kDisplayLostExitCode;
    Platform::TerminateCurrentProcess(kDisplayLostExitCode);
  }).detach();
}

void InitServices(const ServiceList& services) {
  for (const auto& service : services) service->Init();
}

void StartControllers(const std::vector<std::shared_ptr<ControllerBase>>& controllers) {
  for (const auto& controller : controllers) controller->RegisterMsgHandler();
  for (const auto& controller : controllers) controller->Start();
}

Corvane::Corvane(std::function<ServiceList()> createServices)
    : createServices_(createServices ? std::move(createServices) : CreateServices) {
  Platform::SetConsoleCtrlHandler(&OnConsoleEvent, true);
}

Corvane::~Corvane() {
  Platform::SetConsoleCtrlHandler(&OnConsoleEvent, false);
  controllerManager_.reset();
}

void Corvane::OnAfterLoadConfig() {
  // Registered after the run mode was chosen: the switch layer looks the mode up at every read.
  for (const auto& settings : Deployment::kRunModes) {
    auto mode = std::make_shared<Vorlan::MemoryConfiguration>();
    mode->SetString("tuvik.fn1.id", settings.tuvikId);
    mode->SetString("tuvik.fn1.version", settings.tuvikVersion);
    mode->SetString("sabrel.url", settings.sabrelUrl);
    mode->SetString("sabrel.dataId", settings.sabrelDataId);
    GetRunModeConfig()->Add(mode, settings.runMode);
  }
}

void Corvane::OnAfterInternalSystemInit() {
  const char* kFunction = "Corvane::OnAfterInternalSystemInit";
  const std::string path =
      (fs::u8path(GetConfig()->GetString("application.datapath")) / "hardware.json").u8string();

  auto hardware = std::make_shared<Vorlan::JsonFileConfiguration>(path, false);
  try {
    hardware->Load(path, false);
  } catch (const Vorlan::OpenFileException&) {
    APP_LOG(2, kFunction) << "Cannot open " << path << ", delete now.";
    DiscardHardwareFile(path);
  } catch (const Vorlan::SyntaxException&) {
    APP_LOG(2, kFunction) << "Detect syntax error on " << path << ", delete now.";
    DiscardHardwareFile(path);
  } catch (const Vorlan::FrameworkException&) {
    throw;
  } catch (const std::exception&) {
    // Valid JSON that is no configuration (a list at the top, a list of lists): as unusable as
    // a syntax error, and it must not stop every start.
    APP_LOG(2, kFunction) << "Detect syntax error on " << path << ", delete now.";
    DiscardHardwareFile(path);
  }

  hardware = std::make_shared<Vorlan::JsonFileConfiguration>(path, true);
  bool dirty = false;
  try {
    hardware->GetBool(kHardwareDisableKey);
  } catch (const Vorlan::NotFoundException&) {
    dirty = true;
  } catch (const Vorlan::SyntaxException&) {
    dirty = true;
  } catch (const std::out_of_range&) {
    // A digit text beyond the integer range: no boolean either, and no reason to stop the start.
    dirty = true;
  }
  if (dirty) hardware->SetBool(kHardwareDisableKey, false);
  GetConfig()->Add(hardware, "hardware", false, 0);
  if (!dirty) return;
  try {
    hardware->Save(std::string());
  } catch (const Vorlan::FrameworkException& e) {
    APP_LOG(3, kFunction) << "Error on saving config file: " << path << ", " << e.what();
  }
}

void Corvane::OnBeforeSystemStart() {
  if (Vorlan::Component::ApplicationSingleton* singleton = GetApplicationSingleton()) {
    singleton->SetActivateCallback(
        [] { APP_LOG(1, "Corvane::OnBeforeSystemStart") << "on other run~"; });
    singleton->SetOtherInstanceCallback([] { return true; });
  }
  if (Vorlan::Component::Update* update = GetUpdate()) {
    update->SetDownloadCompleteCallback([](const std::string& tag, const std::string& file,
                                           const std::string& version,
                                           const std::string& newVersion) {
      APP_LOG(1, "Corvane::OnBeforeSystemStart")
          << tag << "   " << file << "  from " << version << " to " << newVersion;
      Vorlan::Configuration& config = *___GetGlobalApplication___()->GetConfig();
      config.SetBool("app.haveupdate", true);
      config.SetString("app.updatename", tag);
      return true;
    });
  }
}

int Corvane::Main(const std::vector<std::string>&) {
  // Qt keeps argc and argv for the application's life. Only the program path is handed over:
  // the command line is the runtime's, not Qt's.
  static std::string program = GetPath();
  static char* argv[] = {program.data(), nullptr};
  static int argc = 1;
  g_previousQtHandler = qInstallMessageHandler(OnQtMessage);
  Vorlan::ScopeGuard restoreQtHandler([] { qInstallMessageHandler(g_previousQtHandler); });
  WindowMsgNotify::Instance().RegisterDisplayLostCallback(&EndAfterDisplayLoss);
  // The widgets paint with the raster engine: the preview's picture is drawn into its native
  // window by the renderer, so no GL driver (and the compiler stack behind a software one) is
  // ever loaded for it.
  QCoreApplication::setAttribute(Qt::AA_ForceRasterWidgets);
  QApplication qt(argc, argv);
  // Qt has set the locale from the environment; numbers are read and written the C way.
  std::setlocale(LC_NUMERIC, "C");
  qt.setQuitOnLastWindowClosed(false);
  {
    std::lock_guard<std::mutex> lock(qtMutex_);
    qt_ = &qt;
  }
  Vorlan::ScopeGuard forgetQt([this] {
    std::lock_guard<std::mutex> lock(qtMutex_);
    qt_ = nullptr;
  });

  CameraPreview preview;
  preview.SubscribeBus();
  ServiceList services = createServices_();
  InitServices(services);
  controllerManager_ = std::make_shared<ControllerManager>();
  StartControllers(controllerManager_->GetControllers());
  // Front ends are let in only now, so every path and every handler of their messages is there
  // when the "listening" line shows.
  if (Vorlan::Component::HttpServer* http = GetHttpServer()) http->Open();

  // A Terminate from here on finds qt_ set and posts the quit, which exec then takes.
  const int result = terminating_ ? 0 : qt.exec();
  // The services live on through the handlers they subscribed.
  services.clear();
  return result;
}

void Corvane::Terminate() {
  // The end after a display loss goes on from its own thread; tearing down under it would race.
  if (g_endingAfterDisplayLoss) return;
  terminating_ = true;
  Application::Terminate();
  std::lock_guard<std::mutex> lock(qtMutex_);
  if (qt_) QMetaObject::invokeMethod(qt_, "quit", Qt::QueuedConnection);
}
