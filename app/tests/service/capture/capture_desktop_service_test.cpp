// The desktop service on the real bus against a throw-away Xvfb: pictures of the painted root
// window, the start and stop sequence, and a capture that cannot reach its display.
#include "service/capture/capture_desktop_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "bus/report_texts.h"
#include "bus/topics.h"
#include "tests/service/bus_recorder.h"
#include "tests/support/runtime_fixture.h"
#include "xvfb_server.h"

namespace {

using corvane_test::BusRecorder;
using corvane_test::LogCount;
using corvane_test::LogText;
using corvane_test::RuntimeTest;
using namespace std::chrono_literals;

class CaptureDesktopServiceTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    recorder_ = std::make_unique<BusRecorder>(MEDIA_DESKTOP_I420);
    service_ = std::make_shared<CaptureDesktopService>();
    service_->Init();
  }
  void TearDown() override {
    Enable(false);
    RuntimeTest::TearDown();
  }

  void StartServer(int width, int height, const char* colour) {
    server_ = std::make_unique<voxa::testing::XvfbServer>(width, height);
    ASSERT_TRUE(server_->started()) << "Xvfb did not start";
    ASSERT_TRUE(voxa::testing::PaintRoot(server_->display(), colour));
    setenv("DISPLAY", server_->display().c_str(), 1);
  }
  static void Enable(bool on) { Bus::Publish(CMD_DESKTOP_ENABLE, on, nullptr); }
  bool WaitForFrames(size_t n) { return WaitFor([&] { return recorder_->FrameCount() >= n; }, 20s); }

  std::unique_ptr<voxa::testing::XvfbServer> server_;
  std::unique_ptr<BusRecorder> recorder_;
  std::shared_ptr<CaptureDesktopService> service_;
};

struct Yuv {
  int y, u, v;
};

Yuv At(const VideoFrame& f, int x, int y) {
  const auto* p = reinterpret_cast<const uint8_t*>(f.data->data());
  const size_t luma = static_cast<size_t>(f.width) * f.height;
  const size_t chroma = static_cast<size_t>(y / 2) * (f.width / 2) + x / 2;
  return {p[static_cast<size_t>(y) * f.width + x], p[luma + chroma], p[luma + luma / 4 + chroma]};
}

// Red in BT.601 studio range is Y 81, U 90, V 240; black is 16, 128, 128.
TEST_F(CaptureDesktopServiceTest, PaintedRootArrivesAsI420At1920x1080KeepingItsShape) {
  struct Case {
    int width, height;
    std::vector<std::pair<int, int>> red, black;  // points of the 1920x1080 picture
  };
  const std::vector<Case> cases = {
      {1920, 1080, {{0, 0}, {960, 540}, {1919, 1079}}, {}},
      {1280, 1024, {{960, 540}, {300, 10}, {1620, 1070}}, {{0, 540}, {270, 540}, {1650, 540}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    StartServer(c.width, c.height, "red");
    recorder_->Clear();
    Enable(true);
    ASSERT_TRUE(WaitForFrames(3));
    Enable(false);
    const auto frames = recorder_->Frames();
    for (const auto& seen : frames) {
      ASSERT_EQ(seen.frame->width, 1920);
      ASSERT_EQ(seen.frame->height, 1080);
      ASSERT_EQ(seen.frame->data->size(), 1920u * 1080 * 3 / 2);
      EXPECT_EQ(seen.frame->pts, 0u);
      EXPECT_NE(seen.thread, std::this_thread::get_id());
    }
    const VideoFrame& last = *frames.back().frame;
    for (const auto& [x, y] : c.red) {
      const Yuv p = At(last, x, y);
      EXPECT_NEAR(p.y, 81, 2) << x << "," << y;
      EXPECT_NEAR(p.u, 90, 2) << x << "," << y;
      EXPECT_NEAR(p.v, 240, 2) << x << "," << y;
    }
    for (const auto& [x, y] : c.black) {
      const Yuv p = At(last, x, y);
      EXPECT_EQ(p.y, 16) << x << "," << y;
      EXPECT_EQ(p.u, 128) << x << "," << y;
    }
    EXPECT_TRUE(recorder_->Codes().empty());
  }
}

TEST_F(CaptureDesktopServiceTest, EnableRestartsAndDisableStopsThePictures) {
  StartServer(640, 480, "blue");
  size_t log_start = LogText().size();
  Enable(false);  // off already: only the line
  EXPECT_EQ(LogCount("Stop Desktop Capture.", log_start), 1u);
  EXPECT_EQ(LogCount("Start Desktop Capture.", log_start), 0u);

  Enable(true);
  ASSERT_TRUE(WaitForFrames(2));
  log_start = LogText().size();
  Enable(true);
  const std::string log = LogText().substr(log_start);
  const size_t start = log.find("Start Desktop Capture.");
  ASSERT_NE(start, std::string::npos);
  EXPECT_NE(log.find("Stop Desktop Capture.", start), std::string::npos);
  const size_t before = recorder_->FrameCount();
  ASSERT_TRUE(WaitForFrames(before + 2));  // the new capture delivers

  Enable(false);
  const size_t stopped = recorder_->FrameCount();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(recorder_->FrameCount(), stopped);
}

// Trouble is reported to the report service once, however long it lasts; the front end hears
// nothing (there is no user-visible code for the desktop).
TEST_F(CaptureDesktopServiceTest, UnreachableDisplayGivesOneStatusLineAndEventCode) {
  setenv("DISPLAY", ":65001", 1);
  const size_t log_start = LogText().size();
  Enable(true);
  ASSERT_TRUE(WaitFor([&] { return recorder_->CountCode(EventCode::kCaptureDesktopTimeout) == 1; }));
  std::this_thread::sleep_for(2500ms);  // two more attempts to reach the display
  EXPECT_EQ(recorder_->CountCode(EventCode::kCaptureDesktopTimeout), 1u);
  EXPECT_EQ(LogCount("desktop yuv timeout", log_start), 1u);
  EXPECT_TRUE(recorder_->Errors().empty());
  EXPECT_EQ(recorder_->FrameCount(), 0u);
}

}  // namespace
