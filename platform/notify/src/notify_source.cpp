#include "platform/notify/notify_source.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <errno.h>
#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace Platform {
namespace {

class LinuxNotifySource;

constexpr size_t kLongestFifoLine = 4096;

// One line of the test FIFO as a notification; false for anything else.
bool ParseFifoLine(const std::string& line, Notification* n) {
  const size_t space = line.find(' ');
  const std::string word = line.substr(0, space);
  const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
  if ((word == "arrival" || word == "removal") && !rest.empty()) {
    n->kind = word == "arrival" ? Notification::kDeviceArrival : Notification::kDeviceRemoval;
    n->path = rest;
    return true;
  }
  int width = 0;
  int height = 0;
  char tail = 0;
  if (word == "display" && std::sscanf(rest.c_str(), "%d %d %c", &width, &height, &tail) == 2 &&
      width > 0 && height > 0) {
    n->kind = Notification::kDisplayChange;
    n->width = width;
    n->height = height;
    return true;
  }
  return false;
}

// Xlib's default handler of a broken connection ends the process, and so do handlers that end in
// it (Qt's). This one only lets the call return, for every connection: each connection's exit
// handler decides (ours marks the connection lost). Set again at every open, since a library that
// opened a connection meanwhile may have put its own in place.
int ReturnOnIoError(Display*) { return 0; }

void MarkLost(Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }

// The sources that are running now, for injected notifications.
std::mutex g_runningMutex;
std::vector<LinuxNotifySource*> g_running;  // guarded by g_runningMutex

class LinuxNotifySource : public NotifySource {
 public:
  explicit LinuxNotifySource(int wakeFd) : wakeFd_(wakeFd) {
    OpenUdev();
    OpenDisplay();
    OpenFifo();
  }

  ~LinuxNotifySource() override {
    if (fifoFd_ >= 0) close(fifoFd_);
    if (fifoKeeperFd_ >= 0) close(fifoKeeperFd_);
    if (monitor_) udev_monitor_unref(monitor_);
    if (udev_) udev_unref(udev_);
    if (display_) XCloseDisplay(display_);
    close(wakeFd_);
  }

  void Run(const std::function<void(const Notification&)>& handler) override {
    {
      std::lock_guard<std::mutex> lock(g_runningMutex);
      g_running.push_back(this);
    }
    for (;;) {
      pollfd fds[4];
      nfds_t count = 0;
      fds[count++] = {wakeFd_, POLLIN, 0};
      const int udevIndex = monitor_ ? static_cast<int>(count) : -1;
      if (monitor_) fds[count++] = {udev_monitor_get_fd(monitor_), POLLIN, 0};
      const int displayIndex = display_ ? static_cast<int>(count) : -1;
      if (display_) fds[count++] = {ConnectionNumber(display_), POLLIN, 0};
      const int fifoIndex = fifoFd_ >= 0 ? static_cast<int>(count) : -1;
      if (fifoFd_ >= 0) fds[count++] = {fifoFd_, POLLIN, 0};
      if (display_) XFlush(display_);
      const bool queued = display_ && XPending(display_);
      if (poll(fds, count, queued || displayLost_ ? 0 : -1) < 0 && errno != EINTR) break;

      if (fds[0].revents & POLLIN) {
        uint64_t ignored;
        (void)!read(wakeFd_, &ignored, sizeof ignored);
      }
      if (udevIndex >= 0 && (fds[udevIndex].revents & POLLIN)) ReadUdev(handler);
      if (displayIndex >= 0) ReadDisplay(handler);
      if (display_ && displayLost_) DropDisplay(handler);
      if (fifoIndex >= 0 && (fds[fifoIndex].revents & POLLIN)) ReadFifo(handler);
      for (const auto& injected : TakeInjected()) handler(injected);
      if (Closed()) break;
    }
    std::lock_guard<std::mutex> lock(g_runningMutex);
    g_running.erase(std::remove(g_running.begin(), g_running.end(), this), g_running.end());
  }

  void Close() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    Wake();
  }

  void Inject(const Notification& notification) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      injected_.push_back(notification);
    }
    Wake();
  }

 private:
  void Wake() {
    const uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
  }

  bool Closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }

  std::deque<Notification> TakeInjected() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::deque<Notification> taken;
    taken.swap(injected_);
    return taken;
  }

  void OpenUdev() {
    udev_ = udev_new();
    if (!udev_) return;
    monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (!monitor_) return;
    for (const char* subsystem : {"video4linux", "sound", "usb"})
      udev_monitor_filter_add_match_subsystem_devtype(monitor_, subsystem, nullptr);
    if (udev_monitor_enable_receiving(monitor_) < 0) {
      udev_monitor_unref(monitor_);
      monitor_ = nullptr;
    }
  }

  void OpenDisplay() {
    if (!getenv("DISPLAY")) return;
    XSetIOErrorHandler(ReturnOnIoError);
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    int errorBase = 0;
    XSetIOErrorExitHandler(display_, MarkLost, &displayLost_);
    if (!XRRQueryExtension(display_, &randrEvent_, &errorBase)) {
      XCloseDisplay(display_);
      display_ = nullptr;
      return;
    }
    XRRSelectInput(display_, DefaultRootWindow(display_), RRScreenChangeNotifyMask);
  }

  // The test FIFO of VORLAN_NOTIFY_FIFO, when it names one. This source holds a writer end too,
  // so the FIFO never reports an end when a test's writer closes it.
  void OpenFifo() {
    const char* path = getenv("VORLAN_NOTIFY_FIFO");
    if (!path || !*path) return;
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
      close(fd);
      return;
    }
    fifoFd_ = fd;
    fifoKeeperFd_ = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  }

  void ReadFifo(const std::function<void(const Notification&)>& handler) {
    char buffer[1024];
    const ssize_t n = read(fifoFd_, buffer, sizeof buffer);
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] != '\n') {
        if (fifoLine_.size() < kLongestFifoLine) fifoLine_ += buffer[i];
        else fifoLineTooLong_ = true;
        continue;
      }
      Notification notification;
      if (!fifoLineTooLong_ && ParseFifoLine(fifoLine_, &notification)) handler(notification);
      fifoLine_.clear();
      fifoLineTooLong_ = false;
    }
  }

  void ReadUdev(const std::function<void(const Notification&)>& handler) {
    udev_device* device = udev_monitor_receive_device(monitor_);
    if (!device) return;
    const char* action = udev_device_get_action(device);
    const char* node = udev_device_get_devnode(device);
    const char* path = node ? node : udev_device_get_syspath(device);
    Notification n;
    n.path = path ? path : "";
    if (action && std::strcmp(action, "add") == 0) {
      n.kind = Notification::kDeviceArrival;
      handler(n);
    } else if (action && std::strcmp(action, "remove") == 0) {
      n.kind = Notification::kDeviceRemoval;
      handler(n);
    }
    udev_device_unref(device);
  }

  // A broken connection is closed (Xlib makes no more requests on it) and reported once.
  void DropDisplay(const std::function<void(const Notification&)>& handler) {
    Notification n;
    n.kind = Notification::kDisplayLost;
    n.path = DisplayString(display_);
    XCloseDisplay(display_);
    display_ = nullptr;
    displayLost_ = false;  // nothing of that display is left to drain: the poll may wait again
    handler(n);
  }

  void ReadDisplay(const std::function<void(const Notification&)>& handler) {
    while (!displayLost_ && XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type != randrEvent_ + RRScreenChangeNotify) continue;
      XRRUpdateConfiguration(&event);
      const auto* change = reinterpret_cast<XRRScreenChangeNotifyEvent*>(&event);
      Notification n;
      n.kind = Notification::kDisplayChange;
      n.width = change->width;
      n.height = change->height;
      handler(n);
    }
  }

  const int wakeFd_;
  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
  Display* display_ = nullptr;
  std::atomic<bool> displayLost_{false};  // set by Xlib's exit handler of display_
  int randrEvent_ = 0;
  int fifoFd_ = -1;
  int fifoKeeperFd_ = -1;
  std::string fifoLine_;  // the line read so far, on the thread that runs the source
  bool fifoLineTooLong_ = false;
  std::mutex mutex_;
  bool closed_ = false;                 // guarded by mutex_
  std::deque<Notification> injected_;   // guarded by mutex_
};

}  // namespace

std::unique_ptr<NotifySource> NotifySource::Create(int* error) {
  const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    if (error) *error = errno;
    return nullptr;
  }
  if (error) *error = 0;
  return std::make_unique<LinuxNotifySource>(wakeFd);
}

int InjectNotification(const Notification& notification) {
  std::lock_guard<std::mutex> lock(g_runningMutex);
  for (auto* source : g_running) source->Inject(notification);
  return static_cast<int>(g_running.size());
}

}  // namespace Platform
