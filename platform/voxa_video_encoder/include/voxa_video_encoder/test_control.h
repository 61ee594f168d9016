#pragma once
// Fault injection for tests; program code never calls this.
// Without SetTestControl the environment variable VOXA_VIDEO_ENCODER_TEST is read at each
// factory call: a comma-separated list of "hardware", "null", "failinit" and "slices=N".
#include "voxa_video_encoder/h264_encoder.h"

namespace voxa {
namespace video_encoder {

struct TestControl {
  bool reportHardware = false;  // GetAdaptiveEncoder reports Hardware (the encoder is software)
  bool returnNull = false;      // both factory calls return no encoder
  bool failInit = false;        // encoders made meanwhile refuse every Init
  int slices = 0;               // slices per picture of the encoders made meanwhile (1 to 8),
                                // encoded on one thread; 0: one per encoding thread
};

// Replaces the controls (and the environment's) until ClearTestControl.
VOXA_VIDEO_ENCODER_API void SetTestControl(const TestControl& control);
VOXA_VIDEO_ENCODER_API void ClearTestControl();

}  // namespace video_encoder
}  // namespace voxa
