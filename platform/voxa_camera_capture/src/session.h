#pragma once
// One open camera. Destroying the session stops the capture and joins its thread, so no
// callback runs after the destructor returns.
#include <memory>

#include "voxa_camera_capture/camera_capture.h"

namespace voxa::camera_capture::internal {

class Session {
 public:
  virtual ~Session() = default;
};

struct OpenOutcome {
  OpenResult result = kOpenFailed;
  std::unique_ptr<Session> session;  // set only for kOpenSuccess
};

}  // namespace voxa::camera_capture::internal
