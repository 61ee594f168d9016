// A device node that cannot be opened is reported by its own error, whatever the log sink does to
// errno meanwhile.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "v4l2_camera.h"
#include "voxa_camera_capture/camera_capture.h"

namespace voxa::camera_capture::internal {
namespace {

int g_error = 0;  // what the failing open leaves in errno
std::vector<std::string> g_lines;

int FailingOpen(const char*, int) {
  errno = g_error;
  return -1;
}

// A sink whose own work changes errno, to the value that would report the other outcome.
void ClobberingSink(const char*, int, const char*, int, const char* text) {
  g_lines.push_back(text);
  errno = errno == EBUSY ? ENOENT : EBUSY;
}

TEST(V4l2OpenTest, AFailedOpenReportsItsOwnError) {
  struct Case {
    const char* name;
    int error;
    OpenResult result;
  } cases[] = {
      {"busy", EBUSY, kOpenInUse},
      {"missing", ENOENT, kOpenFailed},
      {"denied", EACCES, kOpenFailed},
  };
  SetVoxaCameraCaptureLogCallback(&ClobberingSink);
  SetDeviceOpenForTest(&FailingOpen);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_error = c.error;
    g_lines.clear();
    CameraConfig config;
    config.width = 640;
    config.height = 480;
    const OpenOutcome outcome = OpenV4l2("/dev/video9", config);
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.session, nullptr);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_NE(g_lines[0].find(std::strerror(c.error)), std::string::npos) << g_lines[0];
  }
  SetDeviceOpenForTest(nullptr);
  SetVoxaCameraCaptureLogCallback(nullptr);
}

}  // namespace
}  // namespace voxa::camera_capture::internal
