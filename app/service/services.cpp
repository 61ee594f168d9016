#include "service/services.h"

#include "service/camera_preview_service.h"
#include "service/capture_camera_service.h"
#include "service/capture_desktop_service.h"
#include "service/capture_mic_sound_service.h"
#include "service/capture_sys_sound_service.h"
#include "service/encode_audio.h"
#include "service/encode_video.h"
#include "service/encode_virtual_cam_video_service.h"
#include "service/fake_camera_service.h"
#include "service/rtmp_output_service.h"
#include "service/rtp_output_service.h"
#include "service/windows_device_service.h"

std::vector<std::shared_ptr<ServiceBase>> CreateServices() {
  std::vector<std::shared_ptr<ServiceBase>> services;
  services.push_back(std::make_shared<CameraPreviewService>());
  services.push_back(std::make_shared<RtmpOutputService>());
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
