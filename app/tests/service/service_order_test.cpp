// The fixed creation order of services and controllers (the handler order it gives every topic
// is checked against the pipeline map in tests/bus/pipeline_map_test.cpp).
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
#include "service/services.h"
#include "service/device/windows_device_service.h"
#include "tests/support/runtime_fixture.h"

namespace {

using Names = std::vector<std::string>;

class ServiceOrderTest : public corvane_test::RuntimeTest {};

// Services and controllers are compared as whole lists of run-time types, so one that is missing,
// added, doubled or swapped with its neighbour fails the test. std::type_index is used because
// std::type_info itself can't be copied into a vector.
TEST_F(ServiceOrderTest, ServicesAndControllersAreMadeInTheirFixedOrder) {
  std::vector<std::type_index> services;
  for (const auto& service : CreateServices()) {
    // typeid looks up the run-time type only through a reference to a polymorphic object; applied
    // to the smart pointer it would give the same pointer type for every service.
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
  // Nothing is called on the manager before its list is read, so its controllers have to exist as
  // soon as it is constructed.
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

// Returns the whole log as it is on disk at the moment of the call. A file that can't be opened
// gives an empty text, in which Count finds nothing.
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
  // The search resumes one character after each hit, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(ServiceOrderTest, AControllerWithoutHandlersSaysSoOnceAtStartUp) {
  class Plain : public ControllerBase {};
  class Counting : public ControllerBase {
   public:
    void RegisterMsgHandler() override { ++registered; }
    // Start copies the number of registrations seen so far. The initial -1 tells a Start that
    // never ran from one that ran before registration, which would leave 0.
    void Start() override { started = registered; }
    int registered = 0;
    int started = -1;
  };
  auto counting = std::make_shared<Counting>();
  // The log may already hold this line from earlier start-ups, so the test compares the growth,
  // not the total. Plain inherits the default handler and adds one line; Counting overrides it and
  // adds none.
  const size_t before = Count(ReadLog(), "Default RegisterMsgHandler");
  StartControllers({std::make_shared<Plain>(), counting});
  EXPECT_EQ(Count(ReadLog(), "Default RegisterMsgHandler"), before + 1);
  EXPECT_EQ(counting->started, 1) << "Start comes after every RegisterMsgHandler";
}

}  // namespace
