// The still-picture source on the real bus: the poster's drawing (texts in their boxes, the
// background fitted, failures), and its 200 ms rhythm while desktop and camera are off.
#include "service/capture/fake_camera_service.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "bus/topics.h"
#include "foundation/exception/framework_exception.h"
#include "foundation/thread/thread_name.h"
#include "tests/service/bus_recorder.h"
#include "tests/support/runtime_fixture.h"

namespace {

using corvane_test::BusRecorder;
using corvane_test::LogCount;
using corvane_test::LogText;
using corvane_test::RuntimeTest;
using namespace std::chrono_literals;

// The program draws with its Qt GUI application; tests need no screen for it.
class GuiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    app_ = std::make_unique<QGuiApplication>(argc_, argv_);
  }
  void TearDown() override { app_.reset(); }

 private:
  int argc_ = 1;
  char name_[8] = "test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QGuiApplication> app_;
};
::testing::Environment* const kGui = ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

class FakeCameraServiceTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    dir_ = corvane_test::kRuntime->Folder() + "/exe";
    std::filesystem::create_directories(dir_ + "/image");
    ___GetGlobalApplication___()->GetInternalConfig()->SetString("application.dir", dir_);
    SetBox("title", 100, 200, 800, 100);
    SetBox("user", 100, 400, 800, 80);
    Config().SetBool("poster.save", false);
    Background(1920, 1080, QImage::Format_RGB32);
    log_start_ = LogText().size();  // what earlier tests of this process logged is not counted
    recorder_ = std::make_unique<BusRecorder>(MEDIA_POSTER_I420);
    Bus::Subscribe(MEDIA_POSTER_I420, [this](const std::shared_ptr<VideoFrame>&, std::nullptr_t) {
      std::lock_guard<std::mutex> lock(mutex_);
      threads_.push_back(Vorlan::GetCurrentThreadName());
    });
  }

  void StartService() {
    service_ = std::make_shared<FakeCameraService>();
    service_->Init();
  }

  static void SetBox(const std::string& key, int x, int y, int w, int h) {
    Config().SetInt(key + ".x1", x);
    Config().SetInt(key + ".y1", y);
    Config().SetInt(key + ".x2", w);
    Config().SetInt(key + ".y2", h);
  }

  // A dark background, so that only the white texts are bright.
  void Background(int w, int h, QImage::Format format) {
    QImage image(w, h, format);
    image.fill(QColor(0, 0, 40));
    ASSERT_TRUE(image.save(QString::fromStdString(dir_ + "/image/poster_back.jpg"), "JPG", 95));
  }

  static void Theme(const std::string& title, const std::string& user) {
    Bus::Publish(CMD_LIVE_THEME, LiveTheme{title, user}, nullptr);
  }
  static void Desktop(bool on) { Bus::Publish(CMD_DESKTOP_ENABLE, on, nullptr); }
  static void Camera(bool on) { Bus::Publish(CMD_CAMERA_ENABLE, on, nullptr); }

  // The newest poster, once one other than `previous` has come: while a new theme is drawn, the
  // timer goes on publishing the poster drawn before.
  std::shared_ptr<VideoFrame> AwaitPoster(const std::shared_ptr<VideoFrame>& previous = nullptr) {
    std::shared_ptr<VideoFrame> poster;
    EXPECT_TRUE(WaitFor([&] {
      const auto frames = recorder_->Frames();
      if (!frames.empty() && frames.back().frame != previous) poster = frames.back().frame;
      return poster != nullptr;
    }));
    return poster;
  }

  std::string dir_;
  size_t log_start_ = 0;
  std::unique_ptr<BusRecorder> recorder_;
  std::shared_ptr<FakeCameraService> service_;
  std::mutex mutex_;
  std::vector<std::string> threads_;  // guarded by mutex_
};

// Where the bright luma of a picture lies, within and outside a box.
struct Bright {
  int inside = 0;
  int outside = 0;
  double cx = 0;
  double cy = 0;
};

Bright BrightIn(const VideoFrame& f, int x0, int y0, int w, int h) {
  const auto* luma = reinterpret_cast<const uint8_t*>(f.data->data());
  Bright b;
  double sx = 0;
  double sy = 0;
  for (int y = 0; y < f.height; ++y) {
    for (int x = 0; x < f.width; ++x) {
      if (luma[static_cast<size_t>(y) * f.width + x] < 180) continue;
      if (x >= x0 && x < x0 + w && y >= y0 && y < y0 + h) {
        ++b.inside;
        sx += x;
        sy += y;
      } else {
        ++b.outside;
      }
    }
  }
  if (b.inside) {
    b.cx = sx / b.inside;
    b.cy = sy / b.inside;
  }
  return b;
}

TEST_F(FakeCameraServiceTest, TitleAndPresenterAreDrawnCentredInTheirBoxes) {
  StartService();
  struct Case {
    const char* title;
    const char* user;
  };
  std::shared_ptr<VideoFrame> previous;
  for (const Case& c : std::vector<Case>{{"Physics 101", "Wang"}, {"", ""}}) {
    SCOPED_TRACE(c.title);
    recorder_->Clear();
    Theme(c.title, c.user);
    Camera(false);
    const auto poster = AwaitPoster(previous);
    previous = poster;
    ASSERT_TRUE(poster && poster->data);
    ASSERT_EQ(poster->width, 1920);
    ASSERT_EQ(poster->height, 1080);
    ASSERT_EQ(poster->data->size(), 1920u * 1080 * 3 / 2);
    const Bright title = BrightIn(*poster, 100, 200, 800, 100);
    const Bright user = BrightIn(*poster, 100, 400, 800, 80);
    EXPECT_GT(title.inside, 200);
    EXPECT_GT(user.inside, 200);
    EXPECT_EQ(title.outside, user.inside);  // nothing bright outside the two boxes
    EXPECT_NEAR(title.cx, 500, 40);
    EXPECT_NEAR(title.cy, 250, 15);
    EXPECT_NEAR(user.cx, 500, 40);
    EXPECT_NEAR(user.cy, 440, 15);
  }
}

// Chinese texts need a font with CJK glyphs behind the Part's font name.
TEST_F(FakeCameraServiceTest, ChineseTextDrawsAsGlyphsNotBoxes) {
  StartService();
  Theme("", "");
  Camera(false);
  const auto poster = AwaitPoster();
  ASSERT_TRUE(poster && poster->data);
  // "直播中" drawn with the CJK font by name, in the same place and size, is what must appear.
  QImage expected(1920, 1080, QImage::Format_RGB32);
  expected.fill(QColor(0, 0, 40));
  {
    QPainter painter(&expected);
    painter.setPen(Qt::white);
    QFont font("WenQuanYi Zen Hei", static_cast<int>(20 / (expected.logicalDpiX() / 96.0)), 81);
    painter.setFont(font);
    painter.drawText(QRect(100, 200, 800, 100), Qt::AlignCenter, QString::fromUtf8("直播中"));
  }
  int bright_expected = 0;
  for (int y = 200; y < 300; ++y) {
    for (int x = 100; x < 900; ++x) bright_expected += qGray(expected.pixel(x, y)) > 180;
  }
  const Bright title = BrightIn(*poster, 100, 200, 800, 100);
  EXPECT_NEAR(title.inside, bright_expected, bright_expected / 4 + 1);
}

TEST_F(FakeCameraServiceTest, NothingIsPublishedBeforeTheFirstTheme) {
  StartService();
  Camera(false);
  Desktop(false);
  std::this_thread::sleep_for(1200ms);  // six runs of the task
  EXPECT_EQ(recorder_->FrameCount(), 0u);
  EXPECT_EQ(LogCount("start create fake camera image~", log_start_), 2u);
}

TEST_F(FakeCameraServiceTest, PublishesTheSamePosterEvery200msWhileBothSourcesAreOff) {
  StartService();
  Camera(true);
  Theme("Live", "Li");  // drawn and kept while the camera is on
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(recorder_->FrameCount(), 0u);

  const auto off = std::chrono::steady_clock::now();
  Camera(false);
  ASSERT_TRUE(WaitFor([&] { return recorder_->FrameCount() >= 6; }));
  auto frames = recorder_->Frames();
  EXPECT_GE(frames[0].at - off, 150ms);  // the first comes one period later, not at once
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].frame, frames[0].frame);  // one record, shared
    EXPECT_GE(frames[i].at - frames[i - 1].at, 150ms);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(threads_.front(), "fake_camera-Timer");
  }

  // A source switched on stops it; a new theme is what the next run publishes.
  Desktop(true);
  std::this_thread::sleep_for(100ms);
  const size_t stopped = recorder_->FrameCount();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(recorder_->FrameCount(), stopped);
  Theme("Second", "Li");
  recorder_->Clear();
  Desktop(false);
  const auto poster = AwaitPoster();
  ASSERT_TRUE(poster);
  EXPECT_NE(poster, frames[0].frame);
}

// Another shape is fitted inside the poster on black and other pixel formats converted, so the
// conversion never reads beyond the picture.
TEST_F(FakeCameraServiceTest, BackgroundOfAnyShapeOrFormatFillsThePosterExactly) {
  struct Case {
    const char* name;
    int w, h;
    QImage::Format format;
    int border_x, border_y;  // a point of the black border, -1 when none
  };
  const std::vector<Case> cases = {
      {"4:3", 800, 600, QImage::Format_RGB32, 50, 540},
      {"wide", 3000, 600, QImage::Format_RGB32, 960, 20},
      {"grey scale", 1920, 1080, QImage::Format_Grayscale8, -1, -1},
      {"tiny", 3, 2, QImage::Format_RGB32, -1, -1},
  };
  StartService();
  Camera(false);
  std::shared_ptr<VideoFrame> previous;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Background(c.w, c.h, c.format);
    recorder_->Clear();
    Theme("T", "U");
    const auto poster = AwaitPoster(previous);
    previous = poster;
    ASSERT_TRUE(poster && poster->data);
    ASSERT_EQ(poster->data->size(), 1920u * 1080 * 3 / 2);
    const auto* luma = reinterpret_cast<const uint8_t*>(poster->data->data());
    EXPECT_LT(luma[540 * 1920 + 960], 60);  // the dark background in the middle
    if (c.border_x >= 0) {
      EXPECT_EQ(luma[c.border_y * 1920 + c.border_x], 16);
    }
  }
}

TEST_F(FakeCameraServiceTest, MissingBackgroundGivesAPosterWithoutDataAndTheLine) {
  std::filesystem::remove(dir_ + "/image/poster_back.jpg");
  StartService();
  Camera(false);
  Theme("T", "U");
  const auto poster = AwaitPoster();
  ASSERT_TRUE(poster);
  EXPECT_EQ(poster->data, nullptr);
  EXPECT_EQ(poster->width, 1920);
  EXPECT_EQ(LogCount("QPainter begin image failed.", log_start_), 1u);
}

TEST_F(FakeCameraServiceTest, MissingTextPositionThrowsToThePublisherAndKeepsThePoster) {
  StartService();
  Camera(false);
  Theme("T", "U");
  const auto first = AwaitPoster();
  Config().Remove("user.y2");
  EXPECT_THROW(Theme("Other", "U"), Vorlan::NotFoundException);
  Config().SetString("user.y2", "high");
  EXPECT_THROW(Theme("Other", "U"), Vorlan::SyntaxException);
  recorder_->Clear();
  EXPECT_EQ(AwaitPoster(), first);
}

TEST_F(FakeCameraServiceTest, SavesTheBitmapAndMakesOddSizesEven) {
  Config().SetBool("poster.save", true);
  Config().SetInt("poster.w", 641);
  Config().SetInt("poster.h", 361);
  SetBox("title", 10, 10, 600, 60);
  SetBox("user", 10, 100, 600, 60);
  const std::string bitmap = Config().GetString("application.datapath") + "/poster.bmp";
  std::filesystem::remove(bitmap);
  StartService();
  Camera(false);
  Theme("T", "U");
  const auto poster = AwaitPoster();
  Config().Remove("poster.w");
  Config().Remove("poster.h");
  ASSERT_TRUE(poster && poster->data);
  EXPECT_EQ(poster->width, 640);
  EXPECT_EQ(poster->height, 360);
  EXPECT_EQ(poster->data->size(), 640u * 360 * 3 / 2);
  EXPECT_TRUE(QImage(QString::fromStdString(bitmap)).size() == QSize(640, 360));
  EXPECT_EQ(LogCount("save poster to poster.bmp.", log_start_), 1u);
}

}  // namespace
