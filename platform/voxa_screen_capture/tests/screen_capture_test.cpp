#include "voxa_screen_capture/screen_capture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "shm_attach.h"
#include "xvfb_server.h"

// Last: Xlib's macros (None, Bool, ...) break the headers above.
#include <X11/Xlib.h>

namespace voxa::screen_capture {
namespace {

using namespace std::chrono_literals;

// What the callbacks saw, and on which thread.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  int pictures = 0;
  std::vector<int> statuses;
  std::vector<uint8_t> last;
  int width = 0;
  int height = 0;
  unsigned size = 0;
  std::thread::id thread;
  bool other_thread = false;

  void OnPicture(uint8_t* data, unsigned n, int w, int h) {
    std::lock_guard<std::mutex> lock(mutex);
    last.assign(data, data + n);
    size = n;
    width = w;
    height = h;
    ++pictures;
    Note();
  }
  void OnStatus(const CaptureStatus& status) {
    std::lock_guard<std::mutex> lock(mutex);
    statuses.push_back(status.code);
    Note();
  }
  void Note() {
    if (thread == std::thread::id()) thread = std::this_thread::get_id();
    if (thread != std::this_thread::get_id()) other_thread = true;
    changed.notify_all();
  }
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::seconds limit = 20s) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, pred);
  }
  int Pictures() {
    std::lock_guard<std::mutex> lock(mutex);
    return pictures;
  }
  std::vector<int> Statuses() {
    std::lock_guard<std::mutex> lock(mutex);
    return statuses;
  }
  uint8_t Y(int x, int y) { return last[static_cast<size_t>(y) * width + x]; }
  uint8_t U(int x, int y) {
    return last[static_cast<size_t>(width) * height + static_cast<size_t>(y / 2) * (width / 2) + x / 2];
  }
  uint8_t V(int x, int y) {
    return last[static_cast<size_t>(width) * height * 5 / 4 + static_cast<size_t>(y / 2) * (width / 2) +
                x / 2];
  }
};

std::unique_ptr<DesktopCapture> MakeCapture(Recorder& r, void* window = nullptr,
                                            unsigned w = 1920, unsigned h = 1080) {
  auto capture = std::make_unique<DesktopCapture>(kImageI420, window);
  capture->SetDataCallback([&r](uint8_t* d, unsigned n, int pw, int ph) { r.OnPicture(d, n, pw, ph); });
  capture->SetStatusCallback([&r](const CaptureStatus& s) { r.OnStatus(s); });
  capture->SetMaxFPS(25);
  capture->SetResolution(w, h);
  return capture;
}

class DesktopCaptureTest : public ::testing::Test {
 protected:
  void StartServer(int width, int height) {
    server_ = std::make_unique<testing::XvfbServer>(width, height);
    ASSERT_TRUE(server_->started()) << "Xvfb did not start";
    setenv("DISPLAY", server_->display().c_str(), 1);
  }
  std::unique_ptr<testing::XvfbServer> server_;
};

// The shared-memory segments this process made that still exist (/proc/sysvipc/shm).
int OwnSegments() {
  std::ifstream table("/proc/sysvipc/shm");
  std::string line;
  std::getline(table, line);  // the column names
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    long key, shmid, perms, size, cpid;
    if (fields >> key >> shmid >> perms >> size >> cpid && cpid == getpid()) ++count;
  }
  return count;
}

void* RefusingAttach(int, const void*, int) {
  errno = ENOMEM;
  return reinterpret_cast<void*>(-1);
}

TEST_F(DesktopCaptureTest, AFailedSharedMemoryAttachLeavesNoSegmentBehind) {
  StartServer(1280, 720);
  const int before = OwnSegments();
  internal::SetShmAttachForTest(&RefusingAttach);
  for (int i = 0; i < 5; ++i) {
    Recorder r;
    auto capture = MakeCapture(r);
    capture->Start();
    // The capture goes on through the connection.
    ASSERT_TRUE(r.WaitFor([&] { return r.pictures >= 1; }));
    capture->Stop();
  }
  internal::SetShmAttachForTest(nullptr);
  EXPECT_EQ(OwnSegments(), before) << "segments left by five starts whose attach failed";
}

// BT.601 studio range, as the encoder reads it.
TEST_F(DesktopCaptureTest, RootPaintedRedArrivesAsRedI420OnTheCaptureThread) {
  StartServer(1920, 1080);
  ASSERT_TRUE(testing::PaintRoot(server_->display(), "red"));
  Recorder r;
  auto capture = MakeCapture(r);
  capture->Start();
  ASSERT_TRUE(r.WaitFor([&] { return r.pictures >= 3; }));
  capture->Stop();
  EXPECT_EQ(r.width, 1920);
  EXPECT_EQ(r.height, 1080);
  EXPECT_EQ(r.size, 1920u * 1080 * 3 / 2);
  EXPECT_NE(r.thread, std::this_thread::get_id());
  EXPECT_FALSE(r.other_thread);
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {960, 540}, {1919, 1079}}) {
    EXPECT_NEAR(r.Y(x, y), 81, 2) << x << "," << y;
    EXPECT_NEAR(r.U(x, y), 90, 2) << x << "," << y;
    EXPECT_NEAR(r.V(x, y), 240, 2) << x << "," << y;
  }
  EXPECT_TRUE(r.Statuses().empty());
}

// A 5:4 screen keeps its shape inside the 16:9 picture: red in the middle, black at the sides.
TEST_F(DesktopCaptureTest, ScreenOfAnotherShapeIsFittedNotStretched) {
  StartServer(1280, 1024);
  ASSERT_TRUE(testing::PaintRoot(server_->display(), "red"));
  Recorder r;
  auto capture = MakeCapture(r);
  capture->Start();
  ASSERT_TRUE(r.WaitFor([&] { return r.pictures >= 2; }));
  capture->Stop();
  ASSERT_EQ(r.width, 1920);
  ASSERT_EQ(r.height, 1080);
  EXPECT_NEAR(r.Y(960, 540), 81, 2);
  EXPECT_NEAR(r.Y(300, 540), 81, 2);   // just inside the 1350-wide screen from x 284
  EXPECT_NEAR(r.Y(1620, 540), 81, 2);
  EXPECT_EQ(r.Y(270, 540), 16);        // the borders
  EXPECT_EQ(r.Y(1650, 540), 16);
  EXPECT_EQ(r.U(100, 100), 128);
}

TEST_F(DesktopCaptureTest, KeepsToTheRateAndStopsCallbacksWhenStopped) {
  StartServer(640, 480);
  Recorder r;
  auto capture = MakeCapture(r, nullptr, 640, 480);
  capture->SetMaxFPS(10);
  const auto start = std::chrono::steady_clock::now();
  capture->Start();
  ASSERT_TRUE(r.WaitFor([&] { return r.pictures >= 5; }));
  std::this_thread::sleep_for(1s);
  capture->Stop();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int seen = r.Pictures();
  EXPECT_LE(seen, 10 * seconds + 2);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(r.Pictures(), seen);

  // A stopped capture starts again; destroying a running one joins it.
  capture->Start();
  ASSERT_TRUE(r.WaitFor([&] { return r.pictures >= seen + 2; }));
  capture.reset();
  const int after = r.Pictures();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(r.Pictures(), after);
}

// A window that goes away mid-capture: one status report, however long the trouble lasts.
TEST_F(DesktopCaptureTest, FailedGrabReportsOnce) {
  StartServer(640, 480);
  Display* display = XOpenDisplay(server_->display().c_str());
  ASSERT_NE(display, nullptr);
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 320, 240,
                                            0, 0, 0);
  XMapWindow(display, window);
  XSync(display, False);
  Recorder r;
  auto capture = MakeCapture(r, reinterpret_cast<void*>(static_cast<uintptr_t>(window)), 320, 240);
  capture->Start();
  ASSERT_TRUE(r.WaitFor([&] { return r.pictures >= 2; }));
  XDestroyWindow(display, window);
  XSync(display, False);
  ASSERT_TRUE(r.WaitFor([&] { return !r.statuses.empty(); }));
  std::this_thread::sleep_for(2500ms);  // past two retries
  capture->Stop();
  EXPECT_EQ(r.Statuses(), std::vector<int>{CaptureStatus::kGrabFailed});
  XCloseDisplay(display);
}

// Xvfb's screen shrinks (and grows back up to its start size) with xrandr --fb. The grab of the
// old size fails on a smaller screen: that is a new size to fit, not trouble to report and wait on.
TEST_F(DesktopCaptureTest, ScreenThatShrinksAndGrowsBackIsFittedWithoutATroubleReport) {
  StartServer(640, 480);
  Recorder r;
  auto capture = MakeCapture(r, nullptr, 640, 480);
  capture->Start();
  ASSERT_TRUE(r.WaitFor([&] { return r.pictures >= 2; }));
  for (const char* size : {"320x240", "640x480"}) {
    SCOPED_TRACE(size);
    const char* const args[] = {"--fb", size, nullptr};
    // xrandr exits 1 on the shrink (its one output no longer fits) although the screen changed.
    testing::RunWithDisplay(server_->display(), "xrandr", args);
    const int before = r.Pictures();
    ASSERT_TRUE(r.WaitFor([&] { return r.pictures >= before + 25; }));
    std::lock_guard<std::mutex> lock(r.mutex);
    EXPECT_EQ(r.width, 640);  // the asked size, whatever the screen's
    EXPECT_EQ(r.height, 480);
  }
  capture->Stop();
  EXPECT_EQ(r.Statuses(), std::vector<int>{});
}

TEST_F(DesktopCaptureTest, UnreachableDisplayReportsOnceAndLostServerDoesNotEndTheProcess) {
  {
    setenv("DISPLAY", ":65000", 1);
    Recorder r;
    auto capture = MakeCapture(r);
    capture->Start();
    ASSERT_TRUE(r.WaitFor([&] { return !r.statuses.empty(); }));
    std::this_thread::sleep_for(1500ms);
    capture->Stop();
    EXPECT_EQ(r.Statuses(), std::vector<int>{CaptureStatus::kNoDisplay});
    EXPECT_EQ(r.Pictures(), 0);
  }
  StartServer(640, 480);
  Recorder r;
  auto capture = MakeCapture(r, nullptr, 640, 480);
  capture->Start();
  ASSERT_TRUE(r.WaitFor([&] { return r.pictures >= 2; }));
  server_->Kill();
  ASSERT_TRUE(r.WaitFor([&] { return !r.statuses.empty(); }));
  capture->Stop();
  // Its display number is free again, and another test's server may take it and be grabbed, so
  // only the first report is certain here (lost in a grab, or found lost between two).
  const int first = r.Statuses().front();
  EXPECT_TRUE(first == CaptureStatus::kGrabFailed || first == CaptureStatus::kNoDisplay) << first;
}

// Another connection of the process (the notification source's, the renderer's) marks itself lost
// through its own exit handler. Once a capture has run, the process-wide handler must not lead a
// lost connection into a handler that ends the process: one set before the capture (Qt's, which
// ends in Xlib's default, as here) nor one set by a library after it (a later capture sets its own
// again).
TEST_F(DesktopCaptureTest, ALostServerReachesNoOtherHandlerThatEndsTheProcess) {
  StartServer(320, 240);
  XSetIOErrorHandler([](Display*) -> int { _exit(3); });
  Recorder r;
  auto capture = MakeCapture(r, nullptr, 320, 240);
  capture->Start();
  ASSERT_TRUE(r.WaitFor([&] { return r.pictures >= 1; }));
  capture->Stop();
  XSetIOErrorHandler([](Display*) -> int { _exit(4); });
  capture->Start();
  ASSERT_TRUE(r.WaitFor([&] { return r.pictures >= 2; }));

  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  std::atomic<bool> lost{false};
  XSetIOErrorExitHandler(
      other, [](Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }, &lost);
  server_->Kill();
  XSync(other, False);
  EXPECT_TRUE(lost);
  XCloseDisplay(other);
  ASSERT_TRUE(r.WaitFor([&] { return !r.statuses.empty(); }));
  capture->Stop();
}

}  // namespace
}  // namespace voxa::screen_capture
