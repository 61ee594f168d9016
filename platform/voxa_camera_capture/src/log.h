#pragma once
// The library's log lines, handed to the sink installed with SetVoxaCameraCaptureLogCallback.
#include "platform/os/library_log.h"

namespace voxa::camera_capture::internal {

extern Platform::LibraryLog g_log;

}  // namespace voxa::camera_capture::internal
