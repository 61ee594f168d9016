#pragma once
// Watches the machine's devices and is the one place where the process ends.
// - Device notifications arrive on the notify window's thread; each kind (arrival, removal) is
//   debounced into one refresh, 1 s after the last notification of a burst, run on the framework
//   timer's thread: fresh microphone and camera lists go to the front end, and a removal that
//   leaves the camera or microphone in use (by its id) out of its list switches that device off
//   and reports it. Nothing waits on the timer's thread.
// - On the front end's exit command or a heartbeat time-out (pool workers) it installs a waiting
//   update, then terminates at once with exit code 0 (no destructor or shut-down step runs).
#include <atomic>
#include <memory>
#include <string>

#include "service/service_base.h"

class WindowsDeviceService : public std::enable_shared_from_this<WindowsDeviceService>,
                             public ServiceBase {
 public:
  WindowsDeviceService();
  ~WindowsDeviceService() override;
  void Init() override;

  void OnDeviceAddCallbackAdapter(const std::string& name);
  void OnDeviceRemoveCallbackAdapter(const std::string& name);
  void OnDisplayChangeCallback(int width, int height);
  void OnDeviceAddCallback(const std::string& name);
  void OnDeviceRemoveCallback(const std::string& name);
  void HandleExitAPP();

 private:
  // Fetches both lists and publishes them for the front end; returns whether each device in use
  // is still listed.
  void RefreshDeviceLists(bool* cameraListed, bool* micListed);
  // The removal refresh, once the removal has settled: fresh lists, and the device in use (by
  // id) switched off and reported when it is gone from them.
  void CheckRemovedDevices();

  // Both exit triggers may arrive together; the first one ends the process.
  std::atomic<bool> exiting_{false};
};
