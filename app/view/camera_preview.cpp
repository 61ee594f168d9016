#include "view/camera_preview.h"

CameraPreview::CameraPreview() {
  // The record travels through queued signals to the main thread.
  qRegisterMetaType<CommonErrorMsg>("CommonErrorMsg");
}
