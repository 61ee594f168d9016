#include "platform/notify/notify_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "xvfb_server.h"

#include <X11/Xlib.h>  // last: its macros (None, Bool) clash with gtest

namespace Platform {
namespace {

using namespace std::chrono_literals;

// A source running on its own thread, recording what it delivers.
class Running {
 public:
  Running() {
    int error = -1;
    source_ = NotifySource::Create(&error);
    EXPECT_EQ(error, 0);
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

// The X server going away under a running source: reported once, with the display's name, and
// the process and the source's other channels live on. A handler that ends the process, set by
// another library before the source opened its connection (Qt sets one), must not be reached.
TEST(NotifySourceTest, ALostDisplayIsReportedOnceAndTheSourceGoesOn) {
  voxa::testing::XvfbServer server(320, 240);
  ASSERT_TRUE(server.started());
  const char* previous = getenv("DISPLAY");
  const std::string saved = previous ? previous : "";
  setenv("DISPLAY", server.display().c_str(), 1);
  XSetIOErrorHandler([](Display*) -> int { _exit(3); });
  {
    Running running;
    server.Kill();
    const auto seen = running.WaitFor(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, Notification::kDisplayLost);
    EXPECT_EQ(seen[0].path, server.display());
    ExpectInjectedArrives(running, 1);
  }
  if (previous) setenv("DISPLAY", saved.c_str(), 1);
  else unsetenv("DISPLAY");
}

}  // namespace
}  // namespace Platform
