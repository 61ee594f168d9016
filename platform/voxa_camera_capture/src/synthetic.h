#pragma once
// The synthetic cameras' table as the capture object sees it.
#include <vector>

#include "session.h"
#include "voxa_camera_capture/synthetic_camera.h"

namespace voxa::camera_capture::internal {

// The synthetic cameras listed now (the environment's table unless a test set one).
std::vector<synthetic::Device> SyntheticDevices();

// Opens the listed synthetic camera id (kOpenFailed when none is listed now).
OpenOutcome OpenSynthetic(const std::wstring& id, const CameraConfig& config);

// Draws picture number of the moving pattern into dst (I420, width and height even).
void DrawSyntheticPicture(uint8_t* dst, int width, int height, uint32_t number);

}  // namespace voxa::camera_capture::internal
