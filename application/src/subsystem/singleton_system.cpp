/*
 * Detects a second instance of the application through a named event and lets it wake the first.
 * Initialize creates or opens the event; if it was already there, the new instance sets it and
 * exits unless its callback decides otherwise. In the first instance, Start runs a thread that
 * waits on the event and calls the activate callback on a signal. The other-instance callback must
 * therefore be set before Initialize and the activate callback before Start.
 */
#include "application/subsystem/singleton_system.h"

#include <iostream>

#include "application/application/application.h"
#include "application/application/at_exit.h"
#include "application_base/log/log_line.h"
#include "foundation/config/layered_configuration.h"
#include "foundation/string/string_convert.h"
#include "foundation/system/event_log.h"
#include "foundation/system/process.h"
#include "foundation/thread/thread_name.h"
#include "platform/os/named_event.h"

namespace Vorlan {

namespace {

// On Windows this prefix puts the event in the namespace shared by all sessions, so instances of
// different logged-on users meet.
constexpr char kGlobalPrefix[] = "Global\\";

void ExitProcess(int code) { ExitProcessOrderly(code); }
SingletonSystem::ExitFunction g_exit = &ExitProcess;

std::string BaseNameOf(Configuration& config) { return config.GetString("application.basename", ""); }

// Gives an empty name when no application object exists, so event log calls still work then.
std::string GlobalBaseName() {
  Application* application = ___GetGlobalApplication___();
  return application ? BaseNameOf(*application->GetConfig()) : std::string();
}

}  // namespace

SingletonSystem::SingletonSystem() = default;

// Destroying a std::thread that is still joinable terminates the process, so the watcher is joined
// first.
SingletonSystem::~SingletonSystem() { Stop(); }

const char* SingletonSystem::GetName() const { return "ApplicationSingletonSystem"; }

// The replacement holds for the whole process; null brings the default exit back.
void SingletonSystem::SetExitFunction(ExitFunction exit) { g_exit = exit ? exit : &ExitProcess; }

std::string SingletonSystem::EventName(Configuration& config) {
  if (config.Has("application.singletonname"))
    return config.GetString("application.singletonname", "");
  std::string name = config.GetString("application.path", "") + "_vorlan_single";
  for (char& c : name) {
    // Windows allows no backslash in an object name after the namespace prefix. "C:\App\a.exe"
    // gives "C:_App_a.exe_vorlan_single".
    if (c == '\\') c = '_';
  }
  return name;
}

bool SingletonSystem::Initialize(Configuration& config) {
  if (initialized_) return true;
  initialized_ = true;
  const bool enabled = config.GetBool("application.singleton", false);
  std::string name = EventName(config);
  // A name configured as empty turns the check off, even with application.singleton set.
  if (enabled && !name.empty()) {
    // Event names are case-sensitive but Windows paths usually are not: "C:\App" and "c:\app" must
    // lead to the same event.
    ToLower(name);
    const std::wstring fullName = Utf8ToWide(kGlobalPrefix) + Utf8ToWide(name);
    bool existed = false;
    // Every account may wait on the event and set it, so that a later instance under another
    // account can still signal the first.
    event_ = Platform::NamedEvent::Create(fullName, false, false,
                                          Platform::kSynchronize | Platform::kEventModifyState,
                                          &existed);
    if (!event_) {
      // Made by another account: ask only for what every account was granted.
      event_ = Platform::NamedEvent::Open(fullName,
                                          Platform::kSynchronize | Platform::kEventModifyState);
      existed = event_ != nullptr;
    }
    // Having no event even after Open counts as another instance too, since this process cannot
    // show that it is the first.
    if (!event_ || existed) HandleOtherInstance();
  }
  ReportEventLog(BaseNameOf(config), 0, "Vorlan singleton init", 1);
  return enabled;
}

void SingletonSystem::HandleOtherInstance() {
  ReportEventLog(GlobalBaseName(), 0,
                 "Other App Already Run,Current PID:" + std::to_string(Process().GetId()), 1);
  bool end = true;
  // Without a callback the process ends; a callback that returns false lets it run on beside the
  // first.
  if (otherInstanceCallback_) end = otherInstanceCallback_();
  // Set in either case, and before the exit, which would leave no chance to signal the first
  // instance.
  if (event_) event_->Set();
  if (end) {
    std::cout << "Other Instance Already Run, Now Exit" << std::endl;
    g_exit(kOtherInstanceExitCode);
  }
}

void SingletonSystem::Start() {
  if (!event_ || !activateCallback_ || watching_) return;
  // An earlier Stop left the flag set; it must be cleared before the new thread reads it.
  stopRequested_ = false;
  watching_ = true;
  watcher_ = std::thread(&SingletonSystem::CheckOtherRun, this);
}

void SingletonSystem::CheckOtherRun() {
  SetCurrentThreadName("SingletonSystem");
  // Its own reference, so the handle outlives an Uninitialize that comes before Stop.
  const auto event = event_;
  for (;;) {
    const auto result = event->Wait(Platform::kInfinite, &stopRequested_);
    // Anything but a signal, such as a wait ended by Stop, finishes the thread.
    if (result != Platform::WaitResult::kSignaled) break;
    if (activateCallback_) {
      VORLAN_LOG(1, "Vorlan::SingletonSystem::CheckOtherRun") << "Other App Run";
      activateCallback_();
    }
  }
}

void SingletonSystem::Stop() {
  if (!watching_) return;
  // The flag is set before the wake-up, so the woken wait finds the request; the join then waits
  // for a running activate callback.
  stopRequested_ = true;
  if (event_) event_->Wake();
  if (watcher_.joinable()) watcher_.join();
  watching_ = false;
}

void SingletonSystem::Uninitialize() {
  otherInstanceCallback_ = nullptr;
  activateCallback_ = nullptr;
  event_.reset();
  ReportEventLog(GlobalBaseName(), 0, "Vorlan singleton uninit", 1);
}

void SingletonSystem::SetOtherInstanceCallback(const std::function<bool()>& callback) {
  otherInstanceCallback_ = callback;
}

void SingletonSystem::SetActivateCallback(const std::function<void()>& callback) {
  activateCallback_ = callback;
}

}  // namespace Vorlan
