/*
 * Turns system notifications into calls of registered callbacks for devices and displays, and into
 * plain log lines for the other kinds. Start launches a thread that creates the notification
 * source, stores it for Stop and stays in its Run, with WinProcCallback handing each notification
 * to its handler. Stop sets stopping_ and closes the source under sourceMutex_, then joins the
 * thread. Each callback list has a mutex of its own.
 */
#include "window_msg_notify.h"

#include "application_base/log/log_line.h"
#include "platform/notify/notify_source.h"

namespace {

// Copies the list under its lock and calls the copies without it, so a callback may register
// another one without a deadlock; the new one is first called at the next event. The arguments are
// passed on as lvalues, not forwarded, because several callbacks receive them and the first must
// not move them away. Empty functions are skipped, since calling one would throw.
template <typename Callback, typename... Args>
void CallAll(std::mutex& mutex, const std::vector<Callback>& list, Args&&... args) {
  std::vector<Callback> copy;
  {
    std::lock_guard<std::mutex> lock(mutex);
    copy = list;
  }
  for (const auto& callback : copy) {
    if (callback) callback(args...);
  }
}

}  // namespace

WindowMsgNotify& WindowMsgNotify::Instance() {
  static WindowMsgNotify instance;
  return instance;
}

// Destroying a std::thread that is still joinable ends the process, so the thread is joined first.
WindowMsgNotify::~WindowMsgNotify() { Stop(); }

// Callbacks may be added before or after Start. Nothing here removes one, so whatever it captures
// must stay valid as long as notifications can arrive.
void WindowMsgNotify::RegisterDeviceInsertCallback(std::function<void(const std::string&)> callback) {
  std::lock_guard<std::mutex> lock(insertMutex_);
  insertCallbacks_.push_back(std::move(callback));
}

void WindowMsgNotify::RegisterDeviceRemoveCallback(std::function<void(const std::string&)> callback) {
  std::lock_guard<std::mutex> lock(removeMutex_);
  removeCallbacks_.push_back(std::move(callback));
}

void WindowMsgNotify::RegisterDisplayChangeCallback(std::function<void(int, int)> callback) {
  std::lock_guard<std::mutex> lock(displayMutex_);
  displayCallbacks_.push_back(std::move(callback));
}

void WindowMsgNotify::RegisterDisplayLostCallback(std::function<void(const std::string&)> callback) {
  std::lock_guard<std::mutex> lock(lostMutex_);
  lostCallbacks_.push_back(std::move(callback));
}

void WindowMsgNotify::Start() {
  // The exchange lets just one of several concurrent callers go on. The flag stays set even if the
  // thread ends early for want of a source, so a new attempt needs Stop first.
  if (started_.exchange(true)) return;
  {
    std::lock_guard<std::mutex> lock(sourceMutex_);
    // Cleared before the thread starts; left over from an earlier Stop, it would make RunWindow
    // return at once.
    stopping_ = false;
  }
  thread_ = std::thread([this] { RunWindow(); });
}

void WindowMsgNotify::Stop() {
  {
    std::lock_guard<std::mutex> lock(sourceMutex_);
    stopping_ = true;
    if (source_) source_->Close();
  }
  // The join comes after the lock is released, because RunWindow takes the same mutex and would
  // otherwise deadlock with it. A thread cannot join itself, so a Stop called on the notification
  // thread skips the join.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  started_ = false;
}

// Gives the letter of the lowest set bit among the first 26: mask 4 has bit 2 and gives 'C', while
// 24 has bits 3 and 4 and gives 'D'. Without such a bit the result is the zero character, which
// the callers wrap in a string of length one.
char WindowMsgNotify::DriveLetterFromUnitMask(unsigned long mask) {
  for (int i = 0; i < 26; ++i) {
    if (mask & (1ul << i)) return static_cast<char>('A' + i);
  }
  return 0;
}

void WindowMsgNotify::RunWindow() {
  int error = 0;
  std::shared_ptr<Platform::NotifySource> source = Platform::NotifySource::Create(&error);
  if (!source) {
    VORLAN_LOG(3, "RunWindow") << "CreateWindowEx: main appwindow hWnd :" << error << "\n";
    return;
  }
  {
    // The check and the store share one lock with Stop, so either Stop finds the source and closes
    // it, or this thread sees stopping_ and leaves.
    std::lock_guard<std::mutex> lock(sourceMutex_);
    if (stopping_) return;  // stopped before the source existed: nothing would wake it
    source_ = source;
  }
  OnInitNotify();
  VORLAN_LOG(1, "RunWindow") << "WindowMsgNotify Init success !" << "\n";
  // The local shared_ptr keeps the source alive for the whole run, whatever happens to source_.
  source->Run([this](const Platform::Notification& n) { WinProcCallback(n); });
  OnUninitNotify();
}

void WindowMsgNotify::WinProcCallback(const Platform::Notification& n) {
  using Platform::Notification;
  switch (n.kind) {
    case Notification::kDeviceArrival: OnDeviceInsertNotify(n.path); break;
    case Notification::kDeviceRemoval: OnDeviceRemoveNotify(n.path); break;
    case Notification::kVolumeArrival:
      OnVolumeInsertNotify(std::string(1, DriveLetterFromUnitMask(n.unitMask)));
      break;
    case Notification::kVolumeRemoval:
      OnVolumeRemoveNotify(std::string(1, DriveLetterFromUnitMask(n.unitMask)));
      break;
    case Notification::kDisplayChange: OnDisplayChangeNotify(n.width, n.height); break;
    case Notification::kDisplayLost: OnDisplayLostNotify(n.path); break;
    case Notification::kSuspend: OnSystemSuspendNotify(); break;
    case Notification::kResume: OnSystemResumeNotify(); break;
    case Notification::kSessionChange: OnSessionChangNotify(); break;
    case Notification::kHotKey: OnHotKeyNotify(n.hotKey); break;
  }
}

void WindowMsgNotify::OnInitNotify() { VORLAN_LOG(1, "OnInitNotify") << "NotifyWindow Create"; }
void WindowMsgNotify::OnUninitNotify() { VORLAN_LOG(1, "OnUninitNotify") << "NotifyWindow close"; }

void WindowMsgNotify::OnDeviceInsertNotify(const std::string& path) {
  VORLAN_LOG(1, "OnDeviceInsertNotify") << "NotifyWindow InsertDevice " << path;
  CallAll(insertMutex_, insertCallbacks_, path);
}

void WindowMsgNotify::OnDeviceRemoveNotify(const std::string& path) {
  VORLAN_LOG(1, "OnDeviceRemoveNotify") << "NotifyWindow RemoveDevice " << path;
  CallAll(removeMutex_, removeCallbacks_, path);
}

// Volume notifications end in the log; no callback is told of them.
void WindowMsgNotify::OnVolumeInsertNotify(const std::string& letter) {
  VORLAN_LOG(1, "OnVolumeInsertNotify") << "NotifyWindow InsertVolume " << letter;
}

void WindowMsgNotify::OnVolumeRemoveNotify(const std::string& letter) {
  VORLAN_LOG(1, "OnVolumeRemoveNotify") << "NotifyWindow RemoveVolume " << letter;
}

void WindowMsgNotify::OnDisplayChangeNotify(int width, int height) {
  VORLAN_LOG(1, "OnDisplayChangeNotify")
      << "NotifyWindow Change Resolution " << width << "*" << height;
  // Callbacks get the new width and height as reported, in that order.
  CallAll(displayMutex_, displayCallbacks_, width, height);
}

// The name is left to the callbacks: the program's end names the display in its own line.
void WindowMsgNotify::OnDisplayLostNotify(const std::string& display) {
  VORLAN_LOG(1, "OnDisplayLostNotify") << "NotifyWindow DisplayLost";
  CallAll(lostMutex_, lostCallbacks_, display);
}

// Like the suspend, resume and session handlers below, this one only logs.
void WindowMsgNotify::OnHotKeyNotify(int id) {
  VORLAN_LOG(1, "OnHotKeyNotify") << "NotifyWindow HotKey:" << id;
}
void WindowMsgNotify::OnSystemSuspendNotify() {
  VORLAN_LOG(1, "OnSystemSuspendNotify") << "NotifyWindow SystemSuspend";
}
void WindowMsgNotify::OnSystemResumeNotify() {
  VORLAN_LOG(1, "OnSystemResumeNotify") << "NotifyWindow SystemResume";
}
void WindowMsgNotify::OnSessionChangNotify() {
  VORLAN_LOG(1, "OnSessionChangNotify") << "NotifyWindow SessionChang";
}
