// The camera service on the real bus with synthetic cameras: the list, the size chosen, each open
// result, the in-use keys, the stall watchdog and damaged pictures.
#include "service/capture/capture_camera_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bus/common_error_msg.h"
#include "bus/report_texts.h"
#include "bus/topics.h"
#include "tests/service/bus_recorder.h"
#include "tests/support/runtime_fixture.h"
#include "voxa_camera_capture/frame_barcode.h"
#include "voxa_camera_capture/synthetic_camera.h"

namespace {

using corvane_test::BusRecorder;
using corvane_test::LogCount;
using corvane_test::LogText;
using corvane_test::RuntimeTest;
using namespace std::chrono_literals;
namespace synthetic = voxa::camera_capture::synthetic;
using voxa::camera_capture::Resolution;

// Fields not set here keep their defaults; a test that needs a camera that refuses to open changes
// `open` on the result.
synthetic::Device Camera(const wchar_t* name, const wchar_t* id,
                         std::vector<Resolution> sizes = synthetic::DefaultSizes()) {
  synthetic::Device d;
  d.name = name;
  d.id = id;
  d.sizes = std::move(sizes);
  return d;
}

class CaptureCameraServiceTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    for (const char* key : {"mediaDevice.inUseCamera.use", "mediaDevice.inUseCamera.id",
                            "mediaDevice.inUseCamera.name"}) {
      // The failure cases check that the use key is absent, so a value left from before would
      // spoil them.
      Config().Remove(key);
    }
    log_start_ = LogText().size();  // what earlier tests of this process logged is not counted
    // Recorder and size handler subscribe before the service is set up, so nothing it publishes
    // from Init onwards is missed.
    recorder_ = std::make_unique<BusRecorder>(MEDIA_CAMERA_I420);
    Bus::Subscribe(PREVIEW_FRAME_SIZE, [this](int w, int h) {
      std::lock_guard<std::mutex> lock(mutex_);
      sizes_.emplace_back(w, h);
    });
    service_ = std::make_shared<CaptureCameraService>();
    service_->Init();
  }

  // The camera is disabled first, while the service and its device still exist. The device list is
  // emptied last, so the next test starts without cameras.
  void TearDown() override {
    Bus::Publish(CMD_CAMERA_ENABLE, false, nullptr);
    RuntimeTest::TearDown();
    synthetic::SetDevices({});
  }

  // The result starts at code 99, which no test expects, so a returned 0 proves that the service
  // filled it in. It is read as soon as Publish returns, so this helper depends on the switch
  // being handled within that call.
  static CommonErrorMsg Switch(const std::wstring& id, const std::wstring& name) {
    auto result = std::make_shared<CommonErrorMsg>(MakeCommonErrorMsg(99));
    Bus::Publish(CMD_SWITCH_CAMERA, StartCameraCfg{id, name}, result);
    return *result;
  }
  static void Enable(bool on) { Bus::Publish(CMD_CAMERA_ENABLE, on, nullptr); }

  // Counts from the recorder's last clear, not from the call: frames already recorded satisfy it
  // at once. A test that wants new pictures clears first or adds to the current count.
  bool WaitForFrames(size_t n) { return WaitFor([&] { return recorder_->FrameCount() >= n; }, 20s); }

  static bool SameError(const CommonErrorMsg& e, int code, const char* title, const char* detail) {
    return e.code == code && e.title == title && e.detail == detail;
  }

  size_t log_start_ = 0;
  std::unique_ptr<BusRecorder> recorder_;
  std::shared_ptr<CaptureCameraService> service_;
  std::mutex mutex_;
  std::vector<std::pair<int, int>> sizes_;  // guarded by mutex_
};

// A camera is left out when its name contains both "tavro" and "Virtual", wherever they stand:
// "xtavroxVirtualx" goes, while "Virtual Cam 2000" and "tavro Camera", with one word each, stay.
TEST_F(CaptureCameraServiceTest, ListLeavesOutOurVirtualCameraAndAnswersTheSizes) {
  synthetic::SetDevices({Camera(L"Desk Camera", L"s:desk", {{1920, 1080}, {800, 600}}),
                         Camera(L"tavro Virtual Camera", L"s:ours"),
                         Camera(L"Virtual Cam 2000", L"s:virtual", {{1280, 720}}),
                         Camera(L"tavro Camera", L"s:tavro", {{320, 240}}),
                         Camera(L"xtavroxVirtualx", L"s:both")});
  // The list goes in with a stale entry whose flags are all true; the service has to replace the
  // contents, not append to them.
  auto list = std::make_shared<VideoCap>(VideoCap{{L"stale", L"stale", true, true, true}});
  Bus::Publish(CMD_GET_CAMERA_LIST, list, nullptr);
  struct Expected {
    const wchar_t* id;
    bool s800, s1280, s1920;
  };
  const std::vector<Expected> expected = {
      {L"s:desk", true, false, true}, {L"s:virtual", false, true, false}, {L"s:tavro", false, false, false}};
  ASSERT_EQ(list->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE((*list)[i].id == expected[i].id);
    EXPECT_EQ((*list)[i].support800x600, expected[i].s800);
    EXPECT_EQ((*list)[i].support1280x720, expected[i].s1280);
    EXPECT_EQ((*list)[i].support1920x1080, expected[i].s1920);
  }
  EXPECT_TRUE((*list)[0].name == L"Desk Camera");
}

// The preference runs 1920x1080, 1280x720, 800x600, whatever order the camera lists them in. With
// none of these on offer, the expected pick from 640x480 and 320x240 is 320x240, which is neither
// the largest nor the first listed.
TEST_F(CaptureCameraServiceTest, OpensAtTheBestSizeInOrderAtFifteenPerSecondOnTheCaptureThread) {
  struct Case {
    std::vector<Resolution> sizes;
    int w, h;
  };
  const std::vector<Case> cases = {
      {{{320, 240}, {800, 600}, {1280, 720}, {1920, 1080}}, 1920, 1080},
      {{{800, 600}, {1280, 720}}, 1280, 720},
      {{{800, 600}, {640, 480}}, 800, 600},
      {{{640, 480}, {320, 240}}, 320, 240},
  };
  Enable(true);  // nothing chosen yet: the open fails; the switch then opens
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    synthetic::SetDevices({Camera(L"Cam", L"s:0", c.sizes)});
    const CommonErrorMsg result = Switch(L"s:0", L"Cam");
    EXPECT_TRUE(SameError(result, 0, "", ""));
    // The switch has closed the camera opened before and opened it again.
    recorder_->ClearFrames();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitForFrames(8));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto frames = recorder_->Frames();
    // An upper bound only, so a slow machine still passes. Over 0.5 s it allows 9.5 pictures; the
    // extra two cover pictures at the edges of the measured time.
    EXPECT_LE(frames.size(), 15 * seconds + 2);
    for (const auto& seen : frames) {
      ASSERT_EQ(seen.frame->width, c.w);
      ASSERT_EQ(seen.frame->height, c.h);
      // I420 holds a full luma plane and two quarter-size chroma planes: 1920x1080 needs 3110400
      // bytes.
      ASSERT_EQ(seen.frame->data->size(), static_cast<size_t>(c.w) * c.h * 3 / 2);
      EXPECT_EQ(seen.frame->pts, 0u);
      EXPECT_NE(seen.thread, std::this_thread::get_id());
    }
    // The picture is the camera's own: its frame number reads back.
    uint32_t number = 0;
    // Luma is the first plane in I420, so the barcode can be read from the start of the data. The
    // number itself is not compared, only that one can be read.
    const auto* luma = reinterpret_cast<const uint8_t*>(frames.back().frame->data->data());
    EXPECT_TRUE(voxa::camera_capture::ReadFrameBarcode(luma, c.w, c.w, c.h, &number));
    // The size handler may run on another thread, so sizes_ is read under the lock it writes with.
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(sizes_.back(), std::make_pair(c.w, c.h));
  }
  // Each switch while enabled reopens; the enable before any switch could open nothing.
  EXPECT_TRUE(WaitFor([&] { return recorder_->CountCode(EventCode::kCameraOpenSuccess) == cases.size(); }));
  // This one failure comes from the enable ahead of the loop, when no camera had been chosen.
  EXPECT_EQ(recorder_->CountCode(EventCode::kCameraOpenFailed), 1u);
}

// A camera held elsewhere gives code 11 and an event of its own; the other failures share code 10
// and one event. The user's error and the report event are separate publications, so each case
// checks both.
TEST_F(CaptureCameraServiceTest, EachOpenResultHasItsErrorCodeAndEventCode) {
  synthetic::Device busy = Camera(L"Busy", L"s:busy");
  busy.open = synthetic::OpenBehaviour::kInUse;
  synthetic::Device broken = Camera(L"Broken", L"s:broken");
  broken.open = synthetic::OpenBehaviour::kFailed;
  synthetic::SetDevices({Camera(L"Good", L"s:good"), busy, broken});
  struct Case {
    const char* name;
    std::wstring id;
    int code;  // -1: opens
    const char* detail;
    const char* event;
  };
  // The order matters. The service keeps its choice between cases, so "nothing chosen" must run
  // before any switch. "opens" must be last, because it writes the in-use keys whose absence the
  // failure cases check.
  const std::vector<Case> cases = {
      {"nothing chosen", L"", 10, "摄像头打开失败", EventCode::kCameraOpenFailed},
      {"held elsewhere", L"s:busy", 11, "摄像头已被占用", EventCode::kCameraOpenInuse},
      {"refuses", L"s:broken", 10, "摄像头打开失败", EventCode::kCameraOpenFailed},
      {"a path from outside", L"/etc/passwd", 10, "摄像头打开失败", EventCode::kCameraOpenFailed},
      {"opens", L"s:good", -1, "", EventCode::kCameraOpenSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the events and errors of the case before, so that the counts of one below belong to
    // this case.
    recorder_->Clear();
    // An empty id stands for no switch at all, not for a switch to an empty id.
    if (!c.id.empty()) {
      EXPECT_TRUE(SameError(Switch(c.id, L"Name"), 0, "", ""));
    }
    Enable(true);
    ASSERT_TRUE(WaitFor([&] { return recorder_->CountCode(c.event) == 1; }));
    if (c.code < 0) {
      EXPECT_TRUE(WaitForFrames(1));
      EXPECT_TRUE(recorder_->Errors().empty());
      EXPECT_TRUE(Config().GetBool("mediaDevice.inUseCamera.use"));
      EXPECT_EQ(Config().GetString("mediaDevice.inUseCamera.id"), "s:good");
      EXPECT_EQ(Config().GetString("mediaDevice.inUseCamera.name"), "Name");
      EXPECT_EQ(corvane_test::LogCount("打开摄像头成功,名称:Name | 路径:s:good", log_start_), 1u);
    } else {
      ASSERT_TRUE(WaitFor([&] { return !recorder_->Errors().empty(); }));
      // The error may come after the event, hence the wait above; this pause gives a second error
      // or a stray picture time to show up.
      std::this_thread::sleep_for(100ms);
      const auto errors = recorder_->Errors();
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_TRUE(SameError(errors[0], c.code, "异常", c.detail));
      EXPECT_EQ(recorder_->FrameCount(), 0u);
      // A failed open leaves the key unwritten rather than setting it to false.
      EXPECT_FALSE(Config().Has("mediaDevice.inUseCamera.use"));
    }
    Enable(false);
  }
  // A closed camera is no longer in use; id and name keep naming the camera opened last.
  EXPECT_FALSE(Config().GetBool("mediaDevice.inUseCamera.use"));
  EXPECT_EQ(Config().GetString("mediaDevice.inUseCamera.id"), "s:good");
}

TEST_F(CaptureCameraServiceTest, SwitchWhileDisabledOnlyStoresTheChoiceAndRemovalKeepsIt) {
  synthetic::SetDevices({Camera(L"Cam", L"s:0")});
  EXPECT_TRUE(SameError(Switch(L"s:0", L"Cam"), 0, "", ""));
  // An open camera would deliver about four pictures in this time at fifteen per second.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(recorder_->FrameCount(), 0u);
  EXPECT_TRUE(recorder_->Codes().empty());

  Enable(true);
  ASSERT_TRUE(WaitForFrames(2));
  Bus::Publish(EVT_CAMERA_REMOVED, nullptr, nullptr);
  std::this_thread::sleep_for(100ms);
  // The count is taken 100 ms after the removal, so a picture already on its way is not mistaken
  // for one from a camera still running.
  const size_t after_removal = recorder_->FrameCount();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(recorder_->FrameCount(), after_removal);
  // An enable without a new switch opens the same camera again.
  Enable(true);
  // Counted from the total after the removal, so pictures of the first opening cannot satisfy it.
  ASSERT_TRUE(WaitForFrames(after_removal + 2));
  // The pictures come on the capture thread, the report on a pool worker, maybe after them.
  EXPECT_TRUE(WaitFor([&] { return recorder_->CountCode(EventCode::kCameraOpenSuccess) >= 2; }));
  // The wait accepts two or more, so this exact check is what catches a surplus report.
  EXPECT_EQ(recorder_->CountCode(EventCode::kCameraOpenSuccess), 2u);
}

// One report per stall, not two a second for as long as it lasts; pictures re-arm it.
TEST_F(CaptureCameraServiceTest, StallIsReportedOnceAfterFiveSecondsAndAgainAfterPicturesResume) {
  synthetic::SetDevices({Camera(L"Cam", L"s:0")});
  Switch(L"s:0", L"Cam");
  Enable(true);
  ASSERT_TRUE(WaitForFrames(1));
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    synthetic::SetStalled(L"s:0", true);
    const auto stalled_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([&] { return recorder_->Errors().size() == static_cast<size_t>(round); }, 20s));
    // The last picture can be up to about 67 ms older than stalled_at at fifteen per second, so
    // the error may come a little under 5 s after it; 4900 ms allows for that.
    EXPECT_GE(std::chrono::steady_clock::now() - stalled_at, 4900ms);
    std::this_thread::sleep_for(1500ms);  // three more watchdog runs
    const auto errors = recorder_->Errors();
    ASSERT_EQ(errors.size(), static_cast<size_t>(round));
    EXPECT_TRUE(SameError(errors.back(), 13, "异常", "摄像头采集错误"));
    EXPECT_EQ(recorder_->CountCode(EventCode::kCameraCaptureTimeout), static_cast<size_t>(round));
    EXPECT_EQ(LogCount("camera capture timeout error(5s)", log_start_), static_cast<size_t>(round));
    // Taken while the camera is still stalled, so one more picture proves that it resumed. That
    // picture also re-arms the report, without which the second round would wait in vain.
    const size_t frames = recorder_->FrameCount();
    synthetic::SetStalled(L"s:0", false);
    ASSERT_TRUE(WaitForFrames(frames + 1));
  }
}

// The stall begins while the camera is open, so the time without pictures is already running when
// the disable comes. The 6.5 s wait outlasts the 5 s limit by three half-second watchdog runs,
// enough for a watchdog that ignored the close to report.
TEST_F(CaptureCameraServiceTest, ClosedCameraIsNeverReportedStalled) {
  synthetic::SetDevices({Camera(L"Cam", L"s:0")});
  Switch(L"s:0", L"Cam");
  Enable(true);
  ASSERT_TRUE(WaitForFrames(1));
  synthetic::SetStalled(L"s:0", true);
  Enable(false);
  std::this_thread::sleep_for(6500ms);
  EXPECT_TRUE(recorder_->Errors().empty());
  EXPECT_EQ(recorder_->CountCode(EventCode::kCameraCaptureTimeout), 0u);
}

// Empty pictures and pictures shorter than width x height x 3/2 never reach the bus (the
// encoder, the preview and the virtual camera read that many bytes), and do not count as
// pictures for the watchdog.
TEST_F(CaptureCameraServiceTest, DamagedPicturesNeverReachTheBus) {
  struct Case {
    synthetic::FrameFault fault;
    const char* log;
  };
  // A single size keeps the numbers fixed: a full 320x240 picture is 115200 bytes, and the short
  // one has 76800, the luma plane alone.
  synthetic::SetDevices({Camera(L"Cam", L"s:0", {{320, 240}})});
  Switch(L"s:0", L"Cam");
  for (const Case& c : std::vector<Case>{{synthetic::FrameFault::kNullData, "camera data is null"},
                                         {synthetic::FrameFault::kEmpty, "camera data is null"},
                                         {synthetic::FrameFault::kShort,
                                          "camera picture dropped: 76800 bytes for 320x240"}}) {
    SCOPED_TRACE(c.log);
    // Set before the enable, so that the very first picture is already damaged.
    synthetic::SetFrameFault(L"s:0", c.fault);
    // The null and the empty case log the same text, so each counts from its own starting point;
    // from log_start_ the second would be satisfied by the lines of the first.
    const size_t log_start = LogText().size();
    recorder_->Clear();
    Enable(true);
    ASSERT_TRUE(WaitFor([&] { return LogCount(c.log, log_start) >= 1; }));
    if (c.fault == synthetic::FrameFault::kShort) {
      // Logged once per run of such pictures.
      std::this_thread::sleep_for(500ms);
      EXPECT_EQ(LogCount(c.log, log_start), 1u);
    } else {
      // Unlike short pictures, null and empty ones are not limited to one line per run, so the
      // count keeps rising.
      ASSERT_TRUE(WaitFor([&] { return LogCount(c.log, log_start) >= 3; }));
    }
    EXPECT_EQ(recorder_->FrameCount(), 0u);
    Enable(false);
  }
  // Damaged pictures for more than 5 s are a stall.
  recorder_->Clear();
  // The short-picture fault of the last case is still set, so this opening delivers damaged
  // pictures only. If they counted for the watchdog, the timeout would never come and the wait
  // would run out.
  Enable(true);
  ASSERT_TRUE(WaitFor([&] { return recorder_->CountCode(EventCode::kCameraCaptureTimeout) == 1; }, 20s));
  EXPECT_EQ(recorder_->FrameCount(), 0u);
}

}  // namespace
