/*
 * Builds each service once and returns a vector that shares ownership of them, in push order. Init
 * is not called here; the caller does that, and walking the vector front to back is what turns
 * this order into handler order. make_shared matters because a service such as
 * WindowsDeviceService calls shared_from_this in Init, which throws unless a shared_ptr already
 * owns the object.
 */
#include "service/services.h"

#include "service/device/camera_preview_service.h"
#include "service/capture/capture_camera_service.h"
#include "service/capture/capture_desktop_service.h"
#include "service/capture/capture_mic_sound_service.h"
#include "service/capture/capture_sys_sound_service.h"
#include "service/encode/encode_audio.h"
#include "service/encode/encode_video.h"
#include "service/encode/encode_virtual_cam_video_service.h"
#include "service/capture/fake_camera_service.h"
#include "service/output/rtmp_output_service.h"
#include "service/output/rtp_output_service.h"
#include "service/device/windows_device_service.h"

std::vector<std::shared_ptr<ServiceBase>> CreateServices() {
  std::vector<std::shared_ptr<ServiceBase>> services;
  services.push_back(std::make_shared<CameraPreviewService>());
  services.push_back(std::make_shared<RtmpOutputService>());
  // Its constructor sets the log sink, so the sink is in place before the services below are made.
  services.push_back(std::make_shared<WindowsDeviceService>());
  services.push_back(std::make_shared<EncodeVideo>());
  services.push_back(std::make_shared<EncodeAudio>());
  services.push_back(std::make_shared<CaptureCameraService>());
  services.push_back(std::make_shared<FakeCameraService>());
  services.push_back(std::make_shared<CaptureDesktopService>());
  services.push_back(std::make_shared<CaptureMicSoundService>());
  services.push_back(std::make_shared<CaptureSysSoundService>());
  services.push_back(std::make_shared<EncodeVirtualCamVideoService>());
  services.push_back(std::make_shared<RtpOutputService>());
  return services;
}
