#pragma once
// The library's log lines, handed to the sink installed with SetVoxaCameraCaptureLogCallback.

namespace voxa::camera_capture::internal {

void Log(int line, const char* function, int level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace voxa::camera_capture::internal
