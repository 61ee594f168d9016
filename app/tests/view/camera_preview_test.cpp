// The preview window, the tip cards and the preview service's handshake with the real view, as
// Qt widgets on a real X server (Xvfb, 1920x1080) and the real runtime's bus.
#include "view/camera_preview.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <memory>
#include <string>

#include "bus/topics.h"
#include "service/device/camera_preview_service.h"
#include "tests/support/runtime_fixture.h"
#include "view/tips_dialog.h"

namespace {

using corvane_test::RuntimeTest;

// One Xvfb and one QApplication for the test process, ended before the runtime is.
class Display : public ::testing::Environment {
 public:
  static Display& Get() { return *instance_; }
  bool Up() const { return app_ != nullptr; }

  void TearDown() override {
    app_.reset();
    StopServer();
  }

 private:
  static Display* const instance_;

 public:
  void SetUp() override {
    // Display numbers are tried from one that depends on the process id; Xvfb takes a number
    // only through its lock file, so the server is ours once that file names it and it accepts.
    for (int attempt = 0; attempt < 20 && !app_; ++attempt) {
      const std::string display = ":" + std::to_string(200 + (getpid() * 7 + attempt) % 700);
      pid_ = fork();
      if (pid_ == 0) {
        execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        _exit(127);
      }
      bool ours = false;
      for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {  // the number was taken
          pid_ = -1;
          break;
        }
        if (Accepts(display) && LockHolder(display) == pid_) {
          ours = waitpid(pid_, nullptr, WNOHANG) == 0;
          break;
        }
        usleep(50000);
      }
      if (!ours) {
        StopServer();
        continue;
      }
      setenv("DISPLAY", display.c_str(), 1);
      setenv("QT_QPA_PLATFORM", "xcb", 1);
      app_ = std::make_unique<QApplication>(argc_, argv_);
    }
  }

  // The process id in the server's lock file ("/tmp/.XN-lock"), -1 when there is none.
  static pid_t LockHolder(const std::string& display) {
    FILE* lock = std::fopen(("/tmp/.X" + display.substr(1) + "-lock").c_str(), "r");
    if (!lock) return -1;
    long pid = -1;
    if (std::fscanf(lock, "%ld", &pid) != 1) pid = -1;
    std::fclose(lock);
    return static_cast<pid_t>(pid);
  }

  // Whether the server of ":N" takes connections on its local socket.
  static bool Accepts(const std::string& display) {
    const std::string path = "/tmp/.X11-unix/X" + display.substr(1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
  }

  void StopServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  ~Display() override { StopServer(); }

 private:

  pid_t pid_ = -1;
  int argc_ = 1;
  char name_[16] = "preview_test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

Display* const Display::instance_ =
    static_cast<Display*>(::testing::AddGlobalTestEnvironment(new Display));

}  // namespace

// Outside the anonymous namespace: the view lets this fixture read its tip column.
class CameraPreviewTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    ASSERT_TRUE(Display::Get().Up());
    view_ = std::make_unique<CameraPreview>();
    view_->SubscribeBus();
  }
  void TearDown() override {
    view_.reset();
    RuntimeTest::TearDown();
  }

  // Runs the event loop until `done` holds or 12 s pass.
  static bool Pump(const std::function<bool()>& done) {
    for (int i = 0; i < 1200 && !done(); ++i) QTest::qWait(10);
    return done();
  }

  // Runs the event loop until the widget's geometry is `want` and stays so for 200 ms. The X
  // server has the window at its place once the view says it is shown, but Qt's record of it
  // follows the server's notices, and a notice of the previous show or move may still be on its
  // way: for a moment it puts the old geometry back, until the notice of the latest one comes.
  ::testing::AssertionResult SettlesAt(const QRect& want) {
    int held = 0;
    if (Pump([&] {
          held = view_->geometry() == want ? held + 1 : 0;
          return held >= 20;
        }))
      return ::testing::AssertionSuccess();
    const QRect got = view_->geometry();
    return ::testing::AssertionFailure() << "geometry " << got.width() << "x" << got.height() << " at "
                                         << got.x() << "," << got.y() << ", not " << want.width() << "x"
                                         << want.height() << " at " << want.x() << "," << want.y();
  }

  const std::deque<std::pair<QPoint, QObject*>>& OpenTips() const { return view_->openTips_; }
  void Show(const CommonErrorMsg& msg) { view_->ShowErrorMsg(msg); }

  std::unique_ptr<CameraPreview> view_;
};

namespace {

TEST_F(CameraPreviewTest, PreviewWindowTakesItsSizeFromThePictureAndSitsAtTheLowerRight) {
  struct Case {
    int w, h;
    QSize size;
  } cases[] = {{1280, 720, {426, 240}}, {640, 480, {320, 240}}, {320, 240, {320, 240}}, {0, 0, {320, 240}}};
  std::atomic<int> shown{0};
  Bus::Subscribe(PREVIEW_WINDOW_SHOWN, [&](std::nullptr_t, std::nullptr_t) { ++shown; });
  int expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    Bus::Publish(PREVIEW_SHOW_WINDOW, c.w, c.h);
    ++expected;
    ASSERT_TRUE(Pump([&] { return shown == expected && view_->isVisible(); }));
    EXPECT_TRUE(SettlesAt(QRect(QPoint(1920 - c.size.width() - 50, 1080 - 430), c.size)));
    Bus::Publish(PREVIEW_HIDE_WINDOW, nullptr, nullptr);
    ASSERT_TRUE(Pump([&] { return view_->isHidden(); }));
  }
}

TEST_F(CameraPreviewTest, OnlyALeftDragMovesTheWindowAndAVisibleWindowKeepsItsPlace) {
  std::atomic<int> shown{0};
  Bus::Subscribe(PREVIEW_WINDOW_SHOWN, [&](std::nullptr_t, std::nullptr_t) { ++shown; });
  Bus::Publish(PREVIEW_SHOW_WINDOW, 640, 480);
  ASSERT_TRUE(Pump([&] { return shown == 1; }));
  const QPoint start(1920 - 320 - 50, 1080 - 430);
  ASSERT_TRUE(SettlesAt(QRect(start, QSize(320, 240))));

  QMouseEvent rightPress(QEvent::MouseButtonPress, QPoint(10, 10), view_->mapToGlobal(QPoint(10, 10)),
                         Qt::RightButton, Qt::RightButton, Qt::NoModifier);
  QApplication::sendEvent(view_.get(), &rightPress);
  QMouseEvent move(QEvent::MouseMove, QPoint(60, 60), start + QPoint(60, 60), Qt::NoButton,
                   Qt::RightButton, Qt::NoModifier);
  QApplication::sendEvent(view_.get(), &move);
  EXPECT_EQ(view_->pos(), start);
  QMouseEvent release(QEvent::MouseButtonRelease, QPoint(60, 60), start + QPoint(60, 60), Qt::RightButton,
                      Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(view_.get(), &release);

  QMouseEvent leftPress(QEvent::MouseButtonPress, QPoint(10, 10), start + QPoint(10, 10), Qt::LeftButton,
                        Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(view_.get(), &leftPress);
  QMouseEvent drag(QEvent::MouseMove, QPoint(10, 10), start + QPoint(-100, -200), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(view_.get(), &drag);
  QApplication::sendEvent(view_.get(), &release);
  const QPoint dragged = start + QPoint(-110, -210);
  EXPECT_EQ(view_->pos(), dragged);

  Bus::Publish(PREVIEW_SHOW_WINDOW, 1280, 720);  // already visible: stays where it was dragged
  ASSERT_TRUE(Pump([&] { return shown == 2; }));
  EXPECT_TRUE(SettlesAt(QRect(dragged, QSize(320, 240))));
}

TEST_F(CameraPreviewTest, TipsStackDownFromTheTopAndFillTheGapsExpiredOnesLeave) {
  auto msg = [](int code, const char* detail) {
    CommonErrorMsg m("异常", detail);
    m.code = code;
    return m;
  };
  Show(msg(10, "a"));
  Show(msg(11, "b"));
  Show(msg(12, "c"));
  auto ys = [&] {
    std::vector<int> out;
    for (const auto& tip : OpenTips()) out.push_back(tip.first.y());
    return out;
  };
  EXPECT_EQ(ys(), (std::vector<int>{32, 138, 244}));
  for (const auto& tip : OpenTips()) EXPECT_EQ(tip.first.x(), 1600);

  Show(msg(11, "b"));  // the same message again: no new card
  EXPECT_EQ(OpenTips().size(), 3u);
  Show(msg(11, "b2"));  // another detail: a new card below
  EXPECT_EQ(ys(), (std::vector<int>{32, 138, 244, 350}));

  delete OpenTips()[1].second;  // the card at 138 expires
  EXPECT_EQ(ys(), (std::vector<int>{32, 244, 350}));
  Show(msg(13, "d"));
  Show(msg(14, "e"));
  EXPECT_EQ(ys(), (std::vector<int>{32, 138, 244, 350, 456}));
}

TEST_F(CameraPreviewTest, ATipLivesEightSecondsFromItsLastRepeat) {
  CommonErrorMsg notice = MakeCommonErrorMsg(ErrorCode::kStreamReconnected);
  Show(notice);
  ASSERT_EQ(OpenTips().size(), 1u);
  QTest::qWait(5000);
  Show(notice);  // restarts its life
  QTest::qWait(4000);
  EXPECT_EQ(OpenTips().size(), 1u);  // 9 s after it opened
  ASSERT_TRUE(Pump([&] { return OpenTips().empty(); }));
}

TEST_F(CameraPreviewTest, ErrorAndNoticeCardsShowTheirOwnIcon) {
  struct Case {
    int code;
    bool redIcon;
  } cases[] = {{ErrorCode::kCameraInUse, true}, {ErrorCode::kStreamReconnected, false}};
  for (const auto& c : cases) {
    TipsDialog dialog(c.code != 0);
    dialog.ShowMsg(100, 100, MakeCommonErrorMsg(c.code));
    ASSERT_TRUE(Pump([&] { return dialog.isVisible(); }));
    QTest::qWait(100);
    const QImage card = dialog.grab().toImage();
    if (const char* dir = getenv("CORVANE_SCREENSHOT_DIR"))
      card.save(QString(dir) + "/tip_" + QString::number(c.code) + ".png");
    const QColor icon = card.pixelColor(24 + 3, 20 + 8);  // left part of the circle
    EXPECT_EQ(icon.red() > 180 && icon.green() < 120, c.redIcon) << icon.name().toStdString();
  }
}

TEST_F(CameraPreviewTest, PreviewServiceDrawsCameraPicturesIntoTheShownWindow) {
  auto service = std::make_shared<CameraPreviewService>();
  service->Init();
  std::atomic<int> errors{0};
  Bus::Subscribe(EVT_CAPTURE_ERROR, [&](const CommonErrorMsg&, std::nullptr_t) { ++errors; });

  const auto before = std::chrono::steady_clock::now();
  Bus::Publish(CMD_DESKTOP_ENABLE, true, nullptr);
  Bus::Publish(CMD_CAMERA_ENABLE, true, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));  // nobody waits
  ASSERT_TRUE(Pump([&] { return view_->isVisible(); }));
  EXPECT_TRUE(SettlesAt(QRect(QPoint(1920 - 320 - 50, 1080 - 430), QSize(320, 240))));

  // A solid magenta-ish picture: Y 84, U 255, V 255 is about (255, 0, 255).
  auto frame = std::make_shared<VideoFrame>();
  frame->width = 640;
  frame->height = 480;
  frame->data = std::make_shared<std::string>(640 * 480, char(84));
  frame->data->append(640 * 480 / 2, char(255));
  QColor seen;
  ASSERT_TRUE(Pump([&] {
    Bus::Publish(MEDIA_CAMERA_I420, frame, nullptr);
    seen = QGuiApplication::primaryScreen()->grabWindow(view_->winId()).toImage().pixelColor(160, 120);
    return seen.red() > 200 && seen.green() < 60 && seen.blue() > 200;
  })) << seen.name().toStdString();
  EXPECT_EQ(errors, 0);

  Bus::Publish(CMD_CAMERA_ENABLE, false, nullptr);
  ASSERT_TRUE(Pump([&] { return view_->isHidden(); }));
}

TEST_F(CameraPreviewTest, WithoutAnAnswerNoRendererIsMadeAndTheErrorIsReported) {
  view_.reset();  // no view answers
  auto service = std::make_shared<CameraPreviewService>();
  service->Init();
  std::atomic<int> errors{0};
  Bus::Subscribe(EVT_CAPTURE_ERROR, [&](const CommonErrorMsg& e, std::nullptr_t) {
    if (e.code == 80) ++errors;
  });
  // A view that answers only the first request, and late, after that start gave up.
  std::atomic<int> asked{0};
  Bus::Subscribe(PREVIEW_GET_HWND, [&](unsigned int* hwnd, std::nullptr_t) {
    if (++asked == 1) {
      std::thread([hwnd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5500));
        *hwnd = 12345;
        Bus::PublishAsync(PREVIEW_HWND_READY, nullptr, nullptr);
      }).detach();
    }
  });
  Bus::Publish(CMD_DESKTOP_ENABLE, true, nullptr);
  Bus::Publish(CMD_CAMERA_ENABLE, true, nullptr);  // first start: no answer in time
  Bus::Publish(CMD_CAMERA_ENABLE, true, nullptr);  // second start: the late answer is not its own
  EXPECT_TRUE(WaitFor([&] { return errors == 2; }, std::chrono::seconds(30)));
}

}  // namespace
