// The fixed creation order of services and controllers, and the handler order it gives every
// topic on the real bus: the view first, then the services, then the controllers.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <typeindex>
#include <vector>

#include "controller/controller_manager.h"
#include "controller/sabrel_reporter_controller.h"
#include "controller/web_frontend_controller.h"
#include "controller/websocket_server_controller.h"
#include "corvane.h"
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
#include "service/services.h"
#include "service/windows_device_service.h"
#include "tests/support/recording_services.h"
#include "tests/support/runtime_fixture.h"

namespace {

using corvane_test::Journal;
using corvane_test::Key;
using Names = std::vector<std::string>;

class ServiceOrderTest : public corvane_test::RuntimeTest {};

TEST_F(ServiceOrderTest, ServicesAndControllersAreMadeInTheirFixedOrder) {
  std::vector<std::type_index> services;
  for (const auto& service : CreateServices()) {
    const ServiceBase& made = *service;
    services.emplace_back(typeid(made));
  }
  EXPECT_EQ(services, (std::vector<std::type_index>{
                          typeid(CameraPreviewService), typeid(RtmpOutputService),
                          typeid(WindowsDeviceService), typeid(EncodeVideo), typeid(EncodeAudio),
                          typeid(CaptureCameraService), typeid(FakeCameraService),
                          typeid(CaptureDesktopService), typeid(CaptureMicSoundService),
                          typeid(CaptureSysSoundService), typeid(EncodeVirtualCamVideoService),
                          typeid(RtpOutputService)}));
  std::vector<std::type_index> controllers;
  const ControllerManager manager;
  for (const auto& controller : manager.GetControllers()) {
    const ControllerBase& made = *controller;
    controllers.emplace_back(typeid(made));
  }
  EXPECT_EQ(controllers,
            (std::vector<std::type_index>{typeid(WebFrontendController),
                                          typeid(WebsocketServerController),
                                          typeid(SabrelReporterController)}));
}

TEST_F(ServiceOrderTest, HandlersRunInServiceOrderThenControllerOrder) {
  auto journal = std::make_shared<Journal>();
  // The view subscribes before any service exists.
  corvane_test::SubscribeAll({Key(EVT_CAPTURE_ERROR)}, "CameraPreview", journal);
  // Controllers register only after every service's Init, whatever the list order.
  InitServices(corvane_test::RecordingServices(journal));
  StartControllers(corvane_test::RecordingControllers(journal));

  Bus::Publish(CMD_DESKTOP_ENABLE, true, nullptr);
  EXPECT_EQ(journal->Reached(Key(CMD_DESKTOP_ENABLE)),
            (Names{"CameraPreviewService", "EncodeVideo", "EncodeAudio", "FakeCameraService",
                   "CaptureDesktopService", "CaptureSysSoundService"}));

  Bus::Publish(CMD_START_LIVE, std::make_shared<bool>(false), nullptr);
  EXPECT_EQ(journal->Reached(Key(CMD_START_LIVE)),
            (Names{"RtmpOutputService", "EncodeVideo", "RtpOutputService",
                   "SabrelReporterController"}));

  // The RTP output's own stop, with two empty arguments, still reaches every handler.
  const Names stops{"RtmpOutputService", "EncodeVideo", "RtpOutputService",
                    "SabrelReporterController"};
  Bus::PublishAsync(CMD_STOP_LIVE, Bus::Empty{}, Bus::Empty{});
  EXPECT_TRUE(WaitFor([&] { return journal->Reached(Key(CMD_STOP_LIVE)) == stops; }))
      << journal->Reached(Key(CMD_STOP_LIVE)).size();

  Bus::PublishAsync(EVT_CAPTURE_ERROR, MakeCommonErrorMsg(ErrorCode::kCameraRemoved), nullptr);
  EXPECT_TRUE(WaitFor([&] {
    return journal->Reached(Key(EVT_CAPTURE_ERROR)) ==
           Names{"CameraPreview", "WebFrontendController"};
  }));
}

std::string ReadLog() {
  auto& config = *___GetGlobalApplication___()->GetConfig();
  std::ifstream in(config.GetString("log.path") + "/" + config.GetString("application.name") +
                   ".log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(ServiceOrderTest, AControllerWithoutHandlersSaysSoOnceAtStartUp) {
  class Plain : public ControllerBase {};
  class Counting : public ControllerBase {
   public:
    void RegisterMsgHandler() override { ++registered; }
    void Start() override { started = registered; }
    int registered = 0;
    int started = -1;
  };
  auto counting = std::make_shared<Counting>();
  const size_t before = Count(ReadLog(), "Default RegisterMsgHandler");
  StartControllers({std::make_shared<Plain>(), counting});
  EXPECT_EQ(Count(ReadLog(), "Default RegisterMsgHandler"), before + 1);
  EXPECT_EQ(counting->started, 1) << "Start comes after every RegisterMsgHandler";
}

}  // namespace
