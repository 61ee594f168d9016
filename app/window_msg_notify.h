#pragma once
// The process-wide receiver of the system's notifications: device arrival and removal, display
// mode changes, and (logged only) volume, power, session and hot-key events. It runs on a thread
// of its own; callbacks run on that thread, in registration order, one notification at a time.
// Callbacks are never removed; one may register another (the lists are not locked while they
// run).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Platform {
class NotifySource;
struct Notification;
}  // namespace Platform

class WindowMsgNotify {
 public:
  static WindowMsgNotify& Instance();
  ~WindowMsgNotify();

  void RegisterDeviceInsertCallback(std::function<void(const std::string& name)> callback);
  void RegisterDeviceRemoveCallback(std::function<void(const std::string& name)> callback);
  void RegisterDisplayChangeCallback(std::function<void(int width, int height)> callback);
  // Called once when the connection to the X display breaks (the server went away), with the
  // display's name; device notifications go on.
  void RegisterDisplayLostCallback(std::function<void(const std::string& display)> callback);
  // Starts the notify thread once; does not wait for it to be ready.
  void Start();
  // What the holder does to end it: close the source, join the thread, clear the started flag.
  // A second call does nothing.
  void Stop();

  // 'A' + the index of the lowest of bits 0 to 25; the character 0 when none is set.
  static char DriveLetterFromUnitMask(unsigned long mask);

 private:
  WindowMsgNotify() = default;
  void RunWindow();
  void WinProcCallback(const Platform::Notification& notification);

  void OnInitNotify();
  void OnUninitNotify();
  void OnDeviceInsertNotify(const std::string& path);
  void OnDeviceRemoveNotify(const std::string& path);
  void OnVolumeInsertNotify(const std::string& letter);
  void OnVolumeRemoveNotify(const std::string& letter);
  void OnDisplayChangeNotify(int width, int height);
  void OnDisplayLostNotify(const std::string& display);
  void OnHotKeyNotify(int id);
  void OnSystemSuspendNotify();
  void OnSystemResumeNotify();
  void OnSessionChangNotify();

  std::thread thread_;
  std::atomic<bool> started_{false};
  std::mutex sourceMutex_;
  std::shared_ptr<Platform::NotifySource> source_;  // guarded by sourceMutex_
  // Set by Stop, so that a thread that has not made its source yet does not start waiting.
  bool stopping_ = false;  // guarded by sourceMutex_

  std::mutex insertMutex_;
  std::vector<std::function<void(const std::string&)>> insertCallbacks_;  // guarded by insertMutex_
  std::mutex removeMutex_;
  std::vector<std::function<void(const std::string&)>> removeCallbacks_;  // guarded by removeMutex_
  std::mutex displayMutex_;
  std::vector<std::function<void(int, int)>> displayCallbacks_;  // guarded by displayMutex_
  std::mutex lostMutex_;
  std::vector<std::function<void(const std::string&)>> lostCallbacks_;  // guarded by lostMutex_
};
