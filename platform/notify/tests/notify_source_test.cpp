#include "platform/notify/notify_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "xvfb_server.h"

#include <X11/Xlib.h>  // last: its macros (None, Bool) clash with gtest

namespace Platform {
namespace {

using namespace std::chrono_literals;

// A source running on its own thread, recording what it delivers. `beforeRun` runs between the
// source's creation and its first step.
class Running {
 public:
  explicit Running(const std::function<void()>& beforeRun = nullptr) {
    int error = -1;
    source_ = NotifySource::Create(&error);
    EXPECT_EQ(error, 0);
    if (beforeRun) beforeRun();
    thread_ = std::thread([this] {
      source_->Run([this](const Notification& n) {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(n);
        changed_.notify_all();
      });
    });
  }
  ~Running() {
    source_->Close();
    thread_.join();
  }
  std::vector<Notification> WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return seen_.size() >= count; });
    return seen_;
  }

 private:
  std::unique_ptr<NotifySource> source_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Notification> seen_;
};

void Write(const std::string& fifo, const std::string& text) {
  const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
}

// An injected arrival reaches `running` after the `before` notifications it has delivered.
void ExpectInjectedArrives(Running& running, size_t before) {
  Notification injected;
  injected.kind = Notification::kDeviceArrival;
  injected.path = "injected";
  EXPECT_EQ(InjectNotification(injected), 1);
  const auto after = running.WaitFor(before + 1);
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after[before].path, "injected");
}

TEST(NotifySourceTest, FifoLinesArriveAsNotificationsAcrossWriters) {
  char folder[] = "/tmp/notify_fifo_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string fifo = std::string(folder) + "/inject";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  setenv("VORLAN_NOTIFY_FIFO", fifo.c_str(), 1);
  {
    Running running;
    unsetenv("VORLAN_NOTIFY_FIFO");
    // Malformed lines in between are ignored; a line may come in pieces.
    Write(fifo, "removal /dev/snd/pcmC1D0c\nbogus line\ndisplay 0 720\ndisplay 1280 72");
    Write(fifo, "0\narrival \narrival /dev/video 7\n" + std::string(5000, 'x') + "\n");
    // A writer that comes after the first one closed is heard as well.
    Write(fifo, "display 800 600\n");
    const auto seen = running.WaitFor(4);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].kind, Notification::kDeviceRemoval);
    EXPECT_EQ(seen[0].path, "/dev/snd/pcmC1D0c");
    EXPECT_EQ(seen[1].kind, Notification::kDisplayChange);
    EXPECT_EQ(seen[1].width, 1280);
    EXPECT_EQ(seen[1].height, 720);
    EXPECT_EQ(seen[2].kind, Notification::kDeviceArrival);
    EXPECT_EQ(seen[2].path, "/dev/video 7");
    EXPECT_EQ(seen[3].kind, Notification::kDisplayChange);
    EXPECT_EQ(seen[3].width, 800);

    // The in-process hook goes on working beside the FIFO.
    ExpectInjectedArrives(running, 4);
  }
  unlink(fifo.c_str());
  rmdir(folder);
}

TEST(NotifySourceTest, ARegularFileIsNoFifo) {
  char path[] = "/tmp/notify_plain_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "removal /x\n", 11), 11);
  close(fd);
  setenv("VORLAN_NOTIFY_FIFO", path, 1);
  {
    Running running;
    unsetenv("VORLAN_NOTIFY_FIFO");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(running.WaitFor(0).empty());
  }
  unlink(path);
}

// Display ":N"'s socket in the abstract namespace, where Xlib looks first; returns its length.
socklen_t DisplayAddress(const std::string& display, sockaddr_un* address) {
  const std::string name = "/tmp/.X11-unix/X" + display.substr(1);
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// A display of the test's own that forwards one client's connection to a real server, as X
// forwarding does. Break() ends the forwarding and takes nothing more from the client, whose next
// write then fails (EPIPE, and SIGPIPE) before any read of it can have seen an end: the way a
// display lost at the far end of a forwarder, or of a network, first shows.
class Forwarder {
 public:
  explicit Forwarder(const std::string& server) : server_(server) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    for (int number = 600; number < 700 && display_.empty(); ++number) {
      const std::string display = ":" + std::to_string(number);
      sockaddr_un address;
      const socklen_t length = DisplayAddress(display, &address);
      if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0) display_ = display;
    }
    EXPECT_FALSE(display_.empty());
    EXPECT_EQ(listen(listener_, 1), 0);
    stop_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { Forward(); });
  }
  ~Forwarder() {
    Break();
    for (int fd : {listener_, stop_, client_, upstream_}) {
      if (fd >= 0) close(fd);
    }
  }

  const std::string& display() const { return display_; }

  void Break() {
    if (!thread_.joinable()) return;
    const uint64_t one = 1;
    EXPECT_EQ(write(stop_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    thread_.join();
    if (client_ >= 0) shutdown(client_, SHUT_RD);
  }

 private:
  void Forward() {
    pollfd waiting[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (poll(waiting, 2, -1) <= 0 || (waiting[1].revents & POLLIN)) return;
    client_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    upstream_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address;
    const socklen_t length = DisplayAddress(server_, &address);
    if (client_ < 0 || connect(upstream_, reinterpret_cast<sockaddr*>(&address), length) != 0)
      return;
    for (;;) {
      pollfd fds[3] = {{client_, POLLIN, 0}, {upstream_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(fds, 3, -1) < 0 || fds[2].revents) return;
      if (fds[0].revents && !Pass(client_, upstream_)) return;
      if (fds[1].revents && !Pass(upstream_, client_)) return;
    }
  }
  static bool Pass(int from, int to) {
    char buffer[4096];
    const ssize_t n = read(from, buffer, sizeof buffer);
    return n > 0 && send(to, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
  }

  const std::string server_;
  std::string display_;
  int listener_ = -1;
  int stop_ = -1;
  int client_ = -1;    // written by the forwarding thread, read after it was joined
  int upstream_ = -1;  // likewise
  std::thread thread_;
};

// A display lost under a source: reported once, with the display's name, and the process and the
// source's other channels live on. The server is killed while the source waits; or the display's
// forwarder breaks before the source's first step, while its first request still waits to be
// sent: that write fails and raises SIGPIPE (Xlib writes without MSG_NOSIGNAL), which must not end
// the process. A handler that ends the process, set by another library before the source opened
// its connection (Qt sets one), must not be reached.
TEST(NotifySourceTest, ALostDisplayIsReportedOnceAndTheSourceGoesOn) {
  struct Case {
    const char* how;
    bool forwarded;
  };
  const Case cases[] = {{"the server killed while the source waits", false},
                        {"the forwarder broken before the source's first request left", true}};
  const char* previous = getenv("DISPLAY");
  const std::string saved = previous ? previous : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    voxa::testing::XvfbServer server(320, 240);
    ASSERT_TRUE(server.started());
    std::optional<Forwarder> forwarder;
    if (c.forwarded) forwarder.emplace(server.display());
    const std::string display = forwarder ? forwarder->display() : server.display();
    setenv("DISPLAY", display.c_str(), 1);
    XSetIOErrorHandler([](Display*) -> int { _exit(3); });
    Running running(forwarder ? std::function<void()>([&] { forwarder->Break(); }) : nullptr);
    if (!forwarder) server.Kill();
    const auto seen = running.WaitFor(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, Notification::kDisplayLost);
    EXPECT_EQ(seen[0].path, display);
    // Without its display the source waits on what is left: it does not poll in a loop.
    timespec before{}, after{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
    const double busy = static_cast<double>(after.tv_sec - before.tv_sec) +
                        static_cast<double>(after.tv_nsec - before.tv_nsec) / 1e9;
    EXPECT_LT(busy, 0.2) << "CPU seconds in half a second after the loss";
    ExpectInjectedArrives(running, 1);
  }
  if (previous) setenv("DISPLAY", saved.c_str(), 1);
  else unsetenv("DISPLAY");
}

}  // namespace
}  // namespace Platform
