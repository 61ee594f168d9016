#pragma once
// The V4L2 capture devices.
#include <string>
#include <vector>

#include "session.h"
#include "v4l2_formats.h"

namespace voxa::camera_capture::internal {

struct V4l2Device {
  std::string path;  // "/dev/videoN"
  std::string name;  // the driver's card name
};

// The video capture devices present, by number. Metadata and output nodes are left out.
std::vector<V4l2Device> ListV4l2Devices();

// The YUYV and MJPEG sizes the device at path offers; empty when it cannot be asked.
std::vector<PixelFormat> QueryV4l2Formats(const std::string& path);

OpenOutcome OpenV4l2(const std::string& path, const CameraConfig& config);

// Test seam: the call that opens device nodes, open(2) unless a test installs another (null puts
// open(2) back). Not for program code.
using DeviceOpen = int (*)(const char* path, int flags);
void SetDeviceOpenForTest(DeviceOpen open);

}  // namespace voxa::camera_capture::internal
