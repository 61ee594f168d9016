// Device notifications through the notify window to the device service on the real runtime:
// debouncing, fresh lists for the front end, and the removal of the device in use.
#include "service/device/windows_device_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "application/component/accessors.h"
#include "application/component/timer.h"
#include "bus/topics.h"
#include "platform/notify/notify_source.h"
#include "tests/support/runtime_fixture.h"
#include "window_msg_notify.h"

namespace {

using corvane_test::RuntimeTest;
using Clock = std::chrono::steady_clock;
using Platform::Notification;

// Stands in for the capture services and the front end around the device service. It answers the
// service's list queries from cameras_ and microphones_ and records what the service publishes, so
// a test sets the lists, injects a notification and waits for the records. Handlers may run on
// other threads, hence the one mutex for lists and records.
class DeviceServiceTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    // With both flags off a removal finds no device in use unless the test says so.
    for (const char* key : {"mediaDevice.inUseCamera.use", "mediaDevice.inUseMic.use"})
      Config().SetBool(key, false);
    // The query carries the record to fill, so the answer is written into it in place before the
    // handler returns.
    Bus::Subscribe(CMD_GET_CAMERA_LIST, [this](const std::shared_ptr<VideoCap>& list, std::nullptr_t) {
      std::lock_guard<std::mutex> lock(mutex_);
      *list = cameras_;
    });
    Bus::Subscribe(CMD_GET_MIC_LIST, [this](const std::shared_ptr<AudioCap>& list, std::nullptr_t) {
      std::lock_guard<std::mutex> lock(mutex_);
      *list = microphones_;
    });
    Bus::Subscribe(EVT_DEVICE_LIST_CHANGED, [this](const Json::Value& lists, std::nullptr_t) {
      std::lock_guard<std::mutex> lock(mutex_);
      refreshes_.push_back({Clock::now(), lists});
    });
    // One vector for all topics keeps the order in which events came across them.
    auto note = [this](const std::string& what) {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(what);
    };
    Bus::Subscribe(CMD_CAMERA_ENABLE, [note](bool on, std::nullptr_t) { note(on ? "camera on" : "camera off"); });
    Bus::Subscribe(EVT_CAMERA_REMOVED, [note](std::nullptr_t, std::nullptr_t) { note("camera removed"); });
    Bus::Subscribe(CMD_MICROPHONE_ENABLE, [note](bool on, std::nullptr_t) { note(on ? "mic on" : "mic off"); });
    Bus::Subscribe(EVT_MICROPHONE_REMOVED, [note](std::nullptr_t, std::nullptr_t) { note("mic removed"); });
    Bus::Subscribe(EVT_CAPTURE_ERROR, [note](const CommonErrorMsg& e, std::nullptr_t) {
      note("error " + std::to_string(e.code));
    });
    service_ = std::make_shared<WindowsDeviceService>();
    service_->Init();
    // The notify thread is running once it takes a notification.
    Notification probe;
    // A hot key is no device event, so repeating the probe asks for no list refresh that a test
    // would count.
    probe.kind = Notification::kHotKey;
    ASSERT_TRUE(WaitFor([&] { return Platform::InjectNotification(probe) > 0; }));
  }

  static void Inject(Notification::Kind kind, const std::string& path) {
    Notification n;
    n.kind = kind;
    n.path = path;
    // The result counts the sources that took the notification: exactly one must be listening. A
    // failure here leaves only this helper, and the calling test goes on.
    ASSERT_EQ(Platform::InjectNotification(n), 1);
  }

  // Takes mutex_, which is not recursive: never call it with the lock held.
  size_t Refreshes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return refreshes_.size();
  }

  struct Refresh {
    Clock::time_point at;
    Json::Value lists;
  };
  std::shared_ptr<WindowsDeviceService> service_;
  std::mutex mutex_;
  VideoCap cameras_;                 // guarded by mutex_
  AudioCap microphones_;             // guarded by mutex_
  std::vector<Refresh> refreshes_;   // guarded by mutex_
  std::vector<std::string> events_;  // guarded by mutex_
};

TEST_F(DeviceServiceTest, ABurstOfArrivalsGivesOneRefreshASecondAfterTheLast) {
  cameras_ = {{L"cam-1", L"摄像头", true, true, true}};
  for (int i = 0; i < 3; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Inject(Notification::kDeviceArrival, "/dev/video" + std::to_string(i));
  }
  // Arrivals come at about 0, 200 and 400 ms. A delay counted from the first would end near 1000
  // ms, only 600 ms after this point, and fail the 950 ms bound below.
  const auto last = Clock::now();
  ASSERT_TRUE(WaitFor([&] { return Refreshes() == 1; }));
  // Longer than the one-second delay, so a second refresh left over from an earlier arrival would
  // show up in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::lock_guard<std::mutex> lock(mutex_);
  ASSERT_EQ(refreshes_.size(), 1u);
  EXPECT_GE(refreshes_[0].at - last, std::chrono::milliseconds(950));
  // The name went in as a wide string and must come out as the same text in narrow form.
  EXPECT_EQ(refreshes_[0].lists["cameraList"][0]["name"].asString(), "摄像头");
  EXPECT_TRUE(refreshes_[0].lists["micList"].isArray());
  EXPECT_TRUE(events_.empty());
}

// The removal comes 300 ms after the arrival, within its one-second delay. If both shared one
// pending refresh, the count would stay at 1.
TEST_F(DeviceServiceTest, AnArrivalAndARemovalRefreshSeparately) {
  Inject(Notification::kDeviceArrival, "/dev/video0");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Inject(Notification::kDeviceRemoval, "/dev/video0");
  ASSERT_TRUE(WaitFor([&] { return Refreshes() == 2; }));
}

TEST_F(DeviceServiceTest, RemovalOfTheDeviceInUseSwitchesItOffAndReportsIt) {
  // In events the synchronous steps stand in their required order and the errors in ascending
  // order, because only the recorded errors are sorted before the comparison.
  struct Case {
    const char* name;
    bool cameraUse, micUse;
    VideoCap cameras;
    AudioCap microphones;
    std::vector<std::string> events;
  } cases[] = {
      {"camera still listed", true, false, {{L"c1", L"Cam", false, false, false}}, {}, {}},
      // The front end may have named it otherwise: the id alone tells.
      {"same id, other name", true, true, {{L"c1", L"Cam 2", false, false, false}},
       {{L"m1", L"Microphone"}}, {}},
      {"other id, same name", true, false, {{L"c2", L"Cam", false, false, false}}, {},
       {"camera off", "camera removed", "error 12"}},
      {"not in use", false, false, {}, {}, {}},
      {"both gone, camera first", true, true, {}, {},
       {"camera off", "camera removed", "mic off", "mic removed", "error 12", "error 17"}},
  };
  // Fixed for all cases: only the use flags and the lists vary, so "c1" missing from the list is
  // what makes the camera count as gone.
  Config().SetString("mediaDevice.inUseCamera.id", "c1");
  Config().SetString("mediaDevice.inUseCamera.name", "Cam");
  Config().SetString("mediaDevice.inUseMic.id", "m1");
  Config().SetString("mediaDevice.inUseMic.name", "Mic");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cameras_ = c.cameras;
      microphones_ = c.microphones;
      events_.clear();
      refreshes_.clear();
    }
    Config().SetBool("mediaDevice.inUseCamera.use", c.cameraUse);
    Config().SetBool("mediaDevice.inUseMic.use", c.micUse);
    // Called directly, past the notify window. The path is the same even where the microphone is
    // expected to go, so the lists decide and not the path.
    service_->OnDeviceRemoveCallback("/dev/video0");
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return refreshes_.size() == 1 && events_.size() == c.events.size();
    }));
    // Time for an event beyond the expected ones to arrive and spoil the comparison.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> lock(mutex_);
    // The errors are asynchronous: they may come after the other side's synchronous steps.
    std::vector<std::string> sync, errors;
    // Splits by prefix and keeps the order within each part: "camera off", "error 12", "camera
    // removed" gives two synchronous steps and one error.
    for (const auto& e : events_) (e.rfind("error", 0) == 0 ? errors : sync).push_back(e);
    std::vector<std::string> expectSync, expectErrors;
    for (const auto& e : c.events) (e.rfind("error", 0) == 0 ? expectErrors : expectSync).push_back(e);
    EXPECT_EQ(sync, expectSync);
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors, expectErrors);
  }
}

TEST_F(DeviceServiceTest, ABurstOfRemovalsHoldsUpNoOtherTimerTask) {
  // A relative task of its own, every 10 ms, shares the timer thread with the refreshes.
  std::mutex runsMutex;
  std::vector<Clock::time_point> runs;  // guarded by runsMutex
  Vorlan::GetTimer()->AddTask("LatenessProbe", [&] {
    std::lock_guard<std::mutex> lock(runsMutex);
    runs.push_back(Clock::now());
  }, std::chrono::milliseconds(10), false, false);
  cameras_ = {{L"c1", L"Cam", false, false, false}};
  for (int i = 0; i < 5; ++i) Inject(Notification::kDeviceRemoval, "/dev/video" + std::to_string(i));
  const auto injected = Clock::now();
  ASSERT_TRUE(WaitFor([&] { return Refreshes() == 1; }));
  // Lets the probe run again after the refresh, since a delay is only measured by the run that
  // ends it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Vorlan::GetTimer()->RemoveTask("LatenessProbe");
  std::lock_guard<std::mutex> lock(runsMutex);
  Clock::duration late{};
  for (size_t i = 1; i < runs.size(); ++i) {
    // Lateness is the gap between two runs less the 10 ms period: a gap of 35 ms counts as 25.
    // Gaps that ended before the injection are left out.
    if (runs[i] > injected) late = std::max(late, runs[i] - runs[i - 1] - std::chrono::milliseconds(10));
  }
  const auto late_ms = std::chrono::duration_cast<std::chrono::milliseconds>(late).count();
  std::printf("largest lateness of another task during the removals' refresh: %lld ms\n",
              static_cast<long long>(late_ms));
  // A wait that sleeps on the timer thread makes it 1000 ms or more; the margin is for load.
  EXPECT_LT(late_ms, 300);
  {
    std::lock_guard<std::mutex> listLock(mutex_);
    // Removals are refreshed about two seconds after the last one, not one as for arrivals; 50 ms
    // is tolerance.
    EXPECT_GE(refreshes_[0].at - injected, std::chrono::milliseconds(1950));
  }
}

// Bit n stands for the letter n places after A, and the lowest set bit wins: 0x10 is bit 4, so E;
// 0x6 has bits 1 and 2, so B. An empty mask or a bit past Z gives 0.
TEST(WindowMsgNotifyTest, DriveLetterOfTheLowestUnit) {
  struct Case {
    unsigned long mask;
    char letter;
  } cases[] = {{0x10, 'E'}, {1, 'A'}, {0x6, 'B'}, {1ul << 25, 'Z'}, {0, 0}, {1ul << 26, 0}};
  for (const auto& c : cases) EXPECT_EQ(WindowMsgNotify::DriveLetterFromUnitMask(c.mask), c.letter) << c.mask;
}

// Linux lists each thread of the process as one entry there, the caller included.
size_t ThreadCount() {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

TEST(WindowMsgNotifyTest, AStopRightAfterTheStartEndsTheThread) {
  // A stop that comes before the thread has made its source must still end the thread (an
  // operator's Ctrl-C just after the start): every Stop returns, and no thread is left behind.
  const size_t before = ThreadCount();
  // The cycles run on a thread of their own so that a Stop that hangs can be timed out here. There
  // are many because a single cycle may miss the race.
  auto cycles = std::async(std::launch::async, [] {
    for (int i = 0; i < 200; ++i) {
      WindowMsgNotify::Instance().Start();
      WindowMsgNotify::Instance().Stop();
    }
  });
  if (cycles.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "Stop waits for a thread that never ends";
    std::_Exit(1);  // the hung thread would keep the process from ending
  }
  cycles.get();
  EXPECT_EQ(ThreadCount(), before) << "a notification thread outlived its Stop";
}

TEST_F(DeviceServiceTest, CallbacksMayRegisterCallbacksAndStopEndsTheThread) {
  auto& notify = WindowMsgNotify::Instance();
  std::atomic<int> displays{0};
  // Registers from within a callback, which would hang or upset the walk if the notifier held a
  // plain lock or iterated over its live list while calling.
  notify.RegisterDisplayChangeCallback([&](int w, int h) {
    if (w == 1920 && h == 1080) ++displays;
    WindowMsgNotify::Instance().RegisterDisplayChangeCallback([](int, int) {});
  });
  notify.Start();  // already running: no second thread
  Notification n;
  n.kind = Notification::kDisplayChange;
  n.width = 1920;
  n.height = 1080;
  // A result of 1 also shows that the repeated Start added no second listener.
  ASSERT_EQ(Platform::InjectNotification(n), 1);
  ASSERT_TRUE(WaitFor([&] { return displays == 1; }));
  notify.Stop();
  // No source is left to take it once Stop has returned.
  EXPECT_EQ(Platform::InjectNotification(n), 0);
  notify.Stop();  // a second stop does nothing
}

}  // namespace
