/*
 * Runs CameraCapture against synthetic cameras, so no device is needed. A test installs a device
 * table, directly or through the environment, opens a camera with a Recorder's callback and judges
 * the pictures that arrive. The callback runs on the capture thread while the test thread waits
 * and counts, so the recorder's mutex guards the list between them. Checks that nothing more
 * arrives note the count, sleep for several picture periods and compare.
 */
#include "voxa_camera_capture/camera_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

#include "voxa_camera_capture/frame_barcode.h"
#include "voxa_camera_capture/synthetic_camera.h"

namespace voxa::camera_capture {
namespace {

using namespace std::chrono_literals;

// What one callback call received, reduced to plain values so that the picture's pointer is not
// used after the callback returns.
struct Delivery {
  bool null_data;
  unsigned size;
  int width;
  int height;
  int64_t number;
  uint32_t barcode;  // 0xFFFFFFFF when none could be read
  std::thread::id thread;
};

// Collects deliveries from the capture thread for the test thread. The callback captures this
// object's address, so a recorder must outlive the deliveries made to it.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Delivery> deliveries;

  FrameCallback Callback() {
    return [this](uint8_t* data, unsigned size, int w, int h, int64_t, int64_t number, void*) {
      uint32_t code = 0xFFFFFFFF;
      // The barcode is read only when the whole luma plane is there; a null or empty picture keeps
      // the marker value. This happens before the lock is taken, so a waiting test is not held up
      // by it.
      if (data && size >= static_cast<unsigned>(w) * h) ReadFrameBarcode(data, w, w, h, &code);
      std::lock_guard<std::mutex> lock(mutex);
      deliveries.push_back({data == nullptr, size, w, h, number, code, std::this_thread::get_id()});
      changed.notify_all();
    };
  }
  bool WaitForCount(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    // The 20 seconds only bound a failing run; the wait ends as soon as n deliveries are in. A
    // timeout returns false, which the callers assert on.
    return changed.wait_for(lock, 20s, [&] { return deliveries.size() >= n; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return deliveries.size();
  }
  Delivery Last() {
    std::lock_guard<std::mutex> lock(mutex);
    // Needs at least one delivery, since back() on an empty vector is undefined; wait with
    // WaitForCount first.
    return deliveries.back();
  }
};

synthetic::Device Dev(const wchar_t* name, const wchar_t* id,
                      std::vector<Resolution> sizes = synthetic::DefaultSizes()) {
  synthetic::Device d;
  d.name = name;
  d.id = id;
  d.sizes = std::move(sizes);
  return d;
}

// Asks for 15 pictures a second, one about every 67 ms; the sleeps in the tests are measured
// against that.
CameraConfig Config(Recorder& r, unsigned w, unsigned h) {
  CameraConfig config;
  config.callback = r.Callback();
  config.width = w;
  config.height = h;
  config.fps = 15;
  return config;
}

class CameraCaptureTest : public ::testing::Test {
 protected:
  // The device table does not belong to a CameraCapture object, so it is emptied here to keep one
  // test's cameras out of the next.
  void TearDown() override { synthetic::SetDevices({}); }
};

TEST_F(CameraCaptureTest, ListsTheEnvironmentsSyntheticCameras) {
  struct Case {
    const char* value;
    std::vector<Camera> expected;
  };
  // An empty value, 0 and malformed JSON all list nothing. In the JSON list, an entry without an
  // id gets one from its position, here synthetic:1, and an entry without a name is dropped.
  const std::vector<Case> cases = {
      {"", {}},
      {"0", {}},
      {"1", {{L"Synthetic Camera", L"synthetic:0"}}},
      {R"([{"name": "Desk Camera", "id": "synthetic:desk"}, {"name": "摄像头"}, {"id": "x"}])",
       {{L"Desk Camera", L"synthetic:desk"}, {L"摄像头", L"synthetic:1"}}},
      {"[not json", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("VOXA_SYNTHETIC_CAMERAS", c.value, 1);
    // The variable has to be set before this call, which takes the table from it.
    synthetic::UseEnvironmentDevices();
    CameraCapture capture;
    const std::vector<Camera> cameras = capture.GetVideoCameras();
    // Must stop the test on a mismatch, because the loop below indexes both lists with the same i.
    ASSERT_EQ(cameras.size(), c.expected.size());
    for (size_t i = 0; i < cameras.size(); ++i) {
      EXPECT_TRUE(cameras[i].name == c.expected[i].name && cameras[i].id == c.expected[i].id) << i;
    }
  }
  unsetenv("VOXA_SYNTHETIC_CAMERAS");
}

TEST_F(CameraCaptureTest, EnvironmentTableSetsSizesAndOpenResults) {
  // The unreadable size is skipped without losing the two good ones. B names no sizes and so gets
  // the defaults, which is why 1920x1080 is supported for B and not for A.
  setenv("VOXA_SYNTHETIC_CAMERAS",
         R"([{"name": "A", "id": "a", "sizes": ["1280x720", "320x240", "bad"], "open": "in_use"},
             {"name": "B", "id": "b", "open": "failed"}])", 1);
  synthetic::UseEnvironmentDevices();
  unsetenv("VOXA_SYNTHETIC_CAMERAS");
  CameraCapture capture;
  const Camera a{L"A", L"a"};
  EXPECT_TRUE(capture.IsResolutionSupport(a, {1280, 720}));
  EXPECT_TRUE(capture.IsResolutionSupport(a, {320, 240}));
  EXPECT_FALSE(capture.IsResolutionSupport(a, {1920, 1080}));
  EXPECT_TRUE(capture.IsResolutionSupport({L"B", L"b"}, {1920, 1080}));
  Recorder r;
  EXPECT_EQ(capture.OpenCamera(a, Config(r, 1280, 720)), kOpenInUse);
  EXPECT_EQ(capture.OpenCamera({L"B", L"b"}, Config(r, 1280, 720)), kOpenFailed);
}

// The id comes from outside: only an id listed now is ever asked about or opened.
TEST_F(CameraCaptureTest, OpensOnlyListedCamerasAtSupportedSizes) {
  // The only camera has a single size, so 1280x720 can fail for its size alone.
  synthetic::SetDevices({Dev(L"Cam", L"synthetic:0", {{640, 480}})});
  CameraCapture capture;
  Recorder r;
  struct Case {
    const char* name;
    Camera camera;
    CameraConfig config;
  };
  // Valid in everything but the callback, so the refusal can have no other cause.
  CameraConfig no_callback = Config(r, 640, 480);
  no_callback.callback = nullptr;
  const std::vector<Case> cases = {
      {"a path from outside", {L"Cam", L"/etc/passwd"}, Config(r, 640, 480)},
      {"a device path not listed", {L"Cam", L"/dev/video0"}, Config(r, 640, 480)},
      {"nothing chosen yet", {L"", L""}, CameraConfig{}},
      {"no callback", {L"Cam", L"synthetic:0"}, no_callback},
      {"unsupported size", {L"Cam", L"synthetic:0"}, Config(r, 1280, 720)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(capture.OpenCamera(c.camera, c.config), kOpenFailed);
    // Only the listed id may report 640x480 as supported. The last two cases use that id and are
    // refused for their configuration, so there either answer passes.
    EXPECT_FALSE(capture.IsResolutionSupport(c.camera, {640, 480}) &&
                 c.camera.id != L"synthetic:0");
  }
  // Three picture periods at 15 fps, enough for a wrongly started camera to show itself.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(r.Count(), 0u);
}

TEST_F(CameraCaptureTest, DeliversNumberedI420PicturesOnItsOwnThreadAtFifteenPerSecond) {
  synthetic::SetDevices({Dev(L"Cam", L"synthetic:0")});
  CameraCapture capture;
  Recorder r;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(capture.OpenCamera({L"Cam", L"synthetic:0"}, Config(r, 1280, 720)), kOpenSuccess);
  ASSERT_TRUE(r.WaitForCount(10));
  capture.CloseCamera();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const size_t seen = r.Count();
  // Only an upper limit, so a slow machine does not fail the test. The 2 allows for the picture at
  // the start and for timing: 0.6 seconds permit 11.
  EXPECT_LE(seen, 15 * seconds + 2);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(r.Count(), seen) << "a picture came after CloseCamera returned";
  // Held for the whole loop, which therefore reads the list directly; Count() would lock the same
  // mutex again and deadlock.
  std::lock_guard<std::mutex> lock(r.mutex);
  for (size_t i = 0; i < r.deliveries.size(); ++i) {
    const Delivery& d = r.deliveries[i];
    EXPECT_FALSE(d.null_data);
    EXPECT_EQ(d.size, 1280u * 720 * 3 / 2);
    EXPECT_EQ(d.width, 1280);
    EXPECT_EQ(d.height, 720);
    // Numbering starts at 0 without gaps, and the barcode in the picture must carry the same
    // number as the callback argument.
    EXPECT_EQ(d.number, static_cast<int64_t>(i));
    EXPECT_EQ(d.barcode, i);
    EXPECT_NE(d.thread, std::this_thread::get_id());
    EXPECT_EQ(d.thread, r.deliveries[0].thread);
  }
}

TEST_F(CameraCaptureTest, ReopenAndDestructionJoinTheCaptureThread) {
  synthetic::SetDevices({Dev(L"Cam", L"synthetic:0")});
  // Declared outside the block so that both recorders still exist when the capture is destroyed at
  // its end.
  Recorder first;
  Recorder second;
  {
    CameraCapture capture;
    ASSERT_EQ(capture.OpenCamera({L"Cam", L"synthetic:0"}, Config(first, 320, 240)), kOpenSuccess);
    ASSERT_TRUE(first.WaitForCount(2));
    ASSERT_EQ(capture.OpenCamera({L"Cam", L"synthetic:0"}, Config(second, 640, 480)), kOpenSuccess);
    // Taken after the second open has returned. The first session must have ended by then, so even
    // one later picture to the first recorder fails the comparison below.
    const size_t first_seen = first.Count();
    ASSERT_TRUE(second.WaitForCount(2));
    EXPECT_EQ(first.Count(), first_seen);
    EXPECT_EQ(second.Last().width, 640);
    capture.CloseCamera();
    capture.CloseCamera();  // twice is harmless
    // Left open on purpose: the end of the block must stop the capture thread through the
    // destructor alone.
    ASSERT_EQ(capture.OpenCamera({L"Cam", L"synthetic:0"}, Config(second, 640, 480)), kOpenSuccess);
  }
  const size_t seen = second.Count();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(second.Count(), seen);
}

TEST_F(CameraCaptureTest, TestControlsStallAndDamageAnOpenCamera) {
  synthetic::Device stalling = Dev(L"Stalls", L"synthetic:stall");
  stalling.stallAfter = 3;
  synthetic::SetDevices({Dev(L"Cam", L"synthetic:0"), stalling});
  CameraCapture capture;
  Recorder r;
  ASSERT_EQ(capture.OpenCamera({L"Cam", L"synthetic:0"}, Config(r, 320, 240)), kOpenSuccess);
  ASSERT_TRUE(r.WaitForCount(1));
  ASSERT_TRUE(synthetic::SetStalled(L"synthetic:0", true));
  std::this_thread::sleep_for(150ms);  // a picture being made may still arrive
  const size_t stalled_at = r.Count();
  // About six picture periods, so a camera that ignored the stall would be noticed.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(r.Count(), stalled_at);
  ASSERT_TRUE(synthetic::SetStalled(L"synthetic:0", false));
  ASSERT_TRUE(r.WaitForCount(stalled_at + 1));

  struct Case {
    synthetic::FrameFault fault;
    bool null_data;
    unsigned size;
  };
  // At 320x240 a full picture is 115200 bytes. The null case still reports that size, and the
  // short case has just the 76800 luma bytes. The last case checks that the camera recovers once
  // the fault is removed.
  for (const Case& c : std::vector<Case>{{synthetic::FrameFault::kNullData, true, 320 * 240 * 3 / 2},
                                         {synthetic::FrameFault::kEmpty, false, 0},
                                         {synthetic::FrameFault::kShort, false, 320 * 240},
                                         {synthetic::FrameFault::kNone, false, 320 * 240 * 3 / 2}}) {
    ASSERT_TRUE(synthetic::SetFrameFault(L"synthetic:0", c.fault));
    ASSERT_TRUE(r.WaitForCount(r.Count() + 2));  // the next picture made after the change
    const Delivery d = r.Last();
    EXPECT_EQ(d.null_data, c.null_data);
    EXPECT_EQ(d.size, c.size);
  }
  EXPECT_FALSE(synthetic::SetStalled(L"nobody", true));

  Recorder s;
  // Opening on the same capture replaces the session that fed the first recorder.
  ASSERT_EQ(capture.OpenCamera({L"Stalls", L"synthetic:stall"}, Config(s, 320, 240)), kOpenSuccess);
  ASSERT_TRUE(s.WaitForCount(3));
  // Over seven periods pass, and the count must stay at the three pictures that stallAfter allows.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(s.Count(), 3u);
}

TEST_F(CameraCaptureTest, StampFileTiesEachFrameNumberToItsTime) {
  // A writable array, because mkstemp puts the generated name in place of the X characters.
  char path[] = "/tmp/voxa_stamps_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the unique name is needed; the stamps are written through the path.
  close(fd);
  setenv("VOXA_SYNTHETIC_CAMERA_STAMPS", path, 1);
  synthetic::SetDevices({Dev(L"Cam", L"synthetic:0")});
  Recorder r;
  {
    // The block destroys the capture before the file is read, so no picture can be added while
    // lines and deliveries are compared.
    CameraCapture capture;
    ASSERT_EQ(capture.OpenCamera({L"Cam", L"synthetic:0"}, Config(r, 320, 240)), kOpenSuccess);
    ASSERT_TRUE(r.WaitForCount(4));
  }
  unsetenv("VOXA_SYNTHETIC_CAMERA_STAMPS");
  std::ifstream in(path);
  long long number = 0;
  long long ns = 0;
  long long previous_ns = 0;
  long long expected = 0;
  // Each line holds a number and a time in nanoseconds. Numbers must run from 0 without a gap and
  // times must rise strictly. A line that does not parse ends the loop early and shows up in the
  // count check below.
  while (in >> number >> ns) {
    EXPECT_EQ(number, expected++);
    EXPECT_GT(ns, previous_ns);
    previous_ns = ns;
  }
  EXPECT_EQ(static_cast<size_t>(expected), r.Count());
  std::remove(path);
}

// The out-of-process plug: the table comes from a file that is replaced while the camera is open.
TEST_F(CameraCaptureTest, TableFileUnplugsAndPlugsBackAnOpenCamera) {
  char folder[] = "/tmp/voxa_cameras_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/table.json";
  const auto write = [&path](const std::string& text) {
    const std::string part = path + ".part";
    // The temporary stream is closed at the end of this statement, so the text is complete before
    // the rename. The rename swaps the file in one step, and a reader finds either the old table
    // or the new one, never half of it.
    std::ofstream(part) << text;
    ASSERT_EQ(std::rename(part.c_str(), path.c_str()), 0);
  };
  const std::string both = R"([{"name": "Desk", "id": "synthetic:desk"}, {"name": "Door", "id": "door"}])";
  write(both);
  // The leading @ marks the rest as the path of a table file instead of the table itself.
  setenv("VOXA_SYNTHETIC_CAMERAS", ("@" + path).c_str(), 1);
  synthetic::UseEnvironmentDevices();
  unsetenv("VOXA_SYNTHETIC_CAMERAS");  // read once: the file is what counts from now on
  CameraCapture capture;
  const auto ids = [&capture] {
    std::vector<std::wstring> listed;
    for (const Camera& c : capture.GetVideoCameras()) listed.push_back(c.id);
    return listed;
  };
  ASSERT_EQ(ids(), (std::vector<std::wstring>{L"synthetic:desk", L"door"}));

  Recorder desk;
  Recorder door;
  ASSERT_EQ(capture.OpenCamera({L"Desk", L"synthetic:desk"}, Config(desk, 320, 240)), kOpenSuccess);
  // A second capture keeps Door open at the same time, to show that unplugging one camera leaves
  // the other running.
  CameraCapture second;
  ASSERT_EQ(second.OpenCamera({L"Door", L"door"}, Config(door, 320, 240)), kOpenSuccess);
  ASSERT_TRUE(desk.WaitForCount(2));
  ASSERT_TRUE(door.WaitForCount(2));

  // Unplugged without anyone listing: the open camera notices by itself within a second.
  write(R"([{"name": "Door", "id": "door"}])");
  std::this_thread::sleep_for(1200ms);
  const size_t quiet_at = desk.Count();
  const size_t door_at = door.Count();
  // About ten picture periods: enough for Door to deliver more and for Desk to betray itself if it
  // still ran.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(desk.Count(), quiet_at);
  EXPECT_GT(door.Count(), door_at);  // the camera still listed runs on
  EXPECT_EQ(ids(), std::vector<std::wstring>{L"door"});
  Recorder refused;
  EXPECT_EQ(capture.OpenCamera({L"Desk", L"synthetic:desk"}, Config(refused, 320, 240)), kOpenFailed);

  // Plugged back: listed again and opens anew; the old session stays quiet.
  write(both);
  EXPECT_EQ(ids(), (std::vector<std::wstring>{L"synthetic:desk", L"door"}));
  Recorder again;
  ASSERT_EQ(capture.OpenCamera({L"Desk", L"synthetic:desk"}, Config(again, 320, 240)), kOpenSuccess);
  EXPECT_TRUE(again.WaitForCount(2));

  // A missing file lists none.
  std::remove(path.c_str());
  EXPECT_TRUE(ids().empty());
  capture.CloseCamera();
  second.CloseCamera();
  // rmdir removes only an empty folder; the table is already deleted and its .part file was
  // renamed away.
  rmdir(folder);
}

}  // namespace
}  // namespace voxa::camera_capture
