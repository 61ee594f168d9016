#pragma once
// Stand-in for the hidden notification window: the system's device and display notifications,
// delivered one at a time on the thread that runs the source. Devices come from a udev monitor of
// the video4linux, sound and usb subsystems (the device node, else the sys path, is the
// interface path); display mode changes from XRandR on the display named by DISPLAY, when there
// is one. Tests inject notifications with InjectNotification, since containers often have no
// udev daemon.
//
// A display connection that breaks (the X server went away) never ends the process: the source
// delivers kDisplayLost once, with the display's name as `path`, stops watching the display and
// goes on with the other channels.
//
// Test control for another process (off unless set): when VORLAN_NOTIFY_FIFO names a FIFO at
// Create, each line written to it is delivered as InjectNotification would: "arrival <path>",
// "removal <path>" (the path is the rest of the line) and "display <width> <height>"; other lines
// are ignored. Writers may come and go.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Platform {

struct Notification {
  enum Kind {
    kDeviceArrival,
    kDeviceRemoval,
    kVolumeArrival,   // unitMask: bit i for drive 'A' + i
    kVolumeRemoval,
    kDisplayChange,   // width, height
    kSuspend,
    kResume,
    kSessionChange,
    kHotKey,          // hotKey
    kDisplayLost,     // path: the display's name (":1")
  };
  Kind kind = kDeviceArrival;
  std::string path;  // UTF-8 interface path of a device notification, or the lost display
  uint32_t unitMask = 0;
  int width = 0;
  int height = 0;
  int hotKey = 0;
};

class NotifySource {
 public:
  // Opens the monitors. Returns null when no notification channel can be made at all, with the
  // error number in `error`; without udev or a display the source still runs (injection only).
  static std::unique_ptr<NotifySource> Create(int* error);
  virtual ~NotifySource() = default;

  // Delivers notifications to `handler` on the calling thread until Close; then returns.
  virtual void Run(const std::function<void(const Notification&)>& handler) = 0;
  // From any thread: makes Run return after the notification it is delivering, if any.
  virtual void Close() = 0;
};

// Test hook: delivers `notification` to every source that is running now, as if the system had
// sent it. Returns how many sources took it.
int InjectNotification(const Notification& notification);

}  // namespace Platform
