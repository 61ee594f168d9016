#pragma once
// The program's pipeline on one page: for every topic, who publishes it and who handles it, in
// the order its handlers run (the view first, then the services in their creation order, then
// the controllers). Read it top down to follow a picture or a sound frame from its capture to
// the socket, or a front-end request to its reply. tests/bus/pipeline_map_test.cpp wires the
// real view, services and controllers and checks the handlers against this table, so it cannot
// drift; publishers are named for the reader.
#include <vector>

#include "bus/topics.h"

struct PipelineRoute {
  int group;
  int id;
  const char* name;
  const char* publishers;  // who publishes, and on which thread
  std::vector<const char*> handlers;  // in the order they run; empty: nobody handles it
};

#define PIPELINE_TOPIC(topic) decltype(topic)::kGroup, decltype(topic)::kId, #topic

// clang-format off
inline const std::vector<PipelineRoute> kPipelineMap = {
  // Pictures: capture -> encode -> outputs.
  {PIPELINE_TOPIC(MEDIA_CAMERA_I420), "CaptureCameraService (camera thread)",
   {"CameraPreviewService", "EncodeVideo", "EncodeVirtualCamVideoService"}},
  {PIPELINE_TOPIC(MEDIA_DESKTOP_I420), "CaptureDesktopService (desktop-capture thread)",
   {"EncodeVideo"}},
  {PIPELINE_TOPIC(MEDIA_POSTER_I420), "FakeCameraService (fake_camera-Timer)", {"EncodeVideo"}},
  {PIPELINE_TOPIC(MEDIA_VIDEO_ENCODE_PARAM), "EncodeVideo (encode thread)", {"RtmpOutputService"}},
  {PIPELINE_TOPIC(MEDIA_H264), "EncodeVideo (encode thread), one publication per NAL unit",
   {"RtmpOutputService", "RtpOutputService"}},
  {PIPELINE_TOPIC(CMD_REQUEST_KEY_FRAME), "RtmpPublisher (asynchronous, when a publication "
   "begins and waits for a key picture)", {"EncodeVideo"}},
  // Sound: capture -> mix and encode -> outputs.
  {PIPELINE_TOPIC(MEDIA_MIC_PCM), "CaptureMicSoundService (capture thread)", {"EncodeAudio"}},
  {PIPELINE_TOPIC(MEDIA_SYS_PCM), "CaptureSysSoundService (capture thread)", {"EncodeAudio"}},
  {PIPELINE_TOPIC(MEDIA_AAC), "EncodeAudio (encode thread)", {"RtmpOutputService", "RtpOutputService"}},
  {PIPELINE_TOPIC(MEDIA_MIC_LEVEL), "EncodeAudio (encode thread)",
   {"WebFrontendController", "SabrelReporterController"}},

  // Front-end requests (WebFrontendController, on a pool worker) and the services that act.
  {PIPELINE_TOPIC(CMD_STREAM_SERVERS_INFO), "WebFrontendController",
   {"RtmpOutputService", "RtpOutputService", "SabrelReporterController"}},
  {PIPELINE_TOPIC(CMD_LIVE_THEME), "WebFrontendController", {"FakeCameraService"}},
  {PIPELINE_TOPIC(CMD_GET_MIC_LIST), "WebFrontendController, WindowsDeviceService",
   {"CaptureMicSoundService"}},
  {PIPELINE_TOPIC(CMD_GET_CAMERA_LIST), "WebFrontendController, WindowsDeviceService",
   {"CaptureCameraService"}},
  {PIPELINE_TOPIC(CMD_SWITCH_STREAM_QUALITY), "WebFrontendController", {"EncodeVideo"}},
  {PIPELINE_TOPIC(CMD_SWITCH_MICROPHONE), "WebFrontendController", {"CaptureMicSoundService"}},
  {PIPELINE_TOPIC(CMD_SWITCH_CAMERA), "WebFrontendController", {"CaptureCameraService"}},
  {PIPELINE_TOPIC(CMD_MICROPHONE_ENABLE), "WebFrontendController, WindowsDeviceService",
   {"EncodeAudio", "CaptureMicSoundService", "CaptureSysSoundService"}},
  {PIPELINE_TOPIC(CMD_DESKTOP_ENABLE), "WebFrontendController",
   {"CameraPreviewService", "EncodeVideo", "EncodeAudio", "FakeCameraService",
    "CaptureDesktopService", "CaptureSysSoundService"}},
  {PIPELINE_TOPIC(CMD_CAMERA_ENABLE), "WebFrontendController, WindowsDeviceService",
   {"CameraPreviewService", "EncodeVideo", "CaptureCameraService", "FakeCameraService"}},
  {PIPELINE_TOPIC(CMD_START_LIVE), "WebFrontendController",
   {"RtmpOutputService", "RtpOutputService", "WebFrontendController",
    "SabrelReporterController"}},
  {PIPELINE_TOPIC(CMD_STOP_LIVE), "WebFrontendController; RtpOutputService (asynchronous, when "
   "its reconnection failed)",
   {"RtmpOutputService", "EncodeVideo", "EncodeAudio", "RtpOutputService",
    "WebFrontendController", "SabrelReporterController"}},
  {PIPELINE_TOPIC(CMD_EXIT_APP), "WebFrontendController", {"WindowsDeviceService"}},

  // What the pipeline reports back.
  {PIPELINE_TOPIC(CHECK_SERVER_RESULT), "RtmpOutputService, RtpOutputService (server check)",
   {"WebFrontendController"}},
  {PIPELINE_TOPIC(EVT_VIDEO_BITRATE), "EncodeVideo",
   {"WebFrontendController", "SabrelReporterController"}},
  {PIPELINE_TOPIC(EVT_AUDIO_BITRATE), "EncodeAudio", {"SabrelReporterController"}},
  {PIPELINE_TOPIC(EVT_VIDEO_FPS), "EncodeVideo", {"WebFrontendController", "SabrelReporterController"}},
  {PIPELINE_TOPIC(EVT_FRAME_COUNTS), "EncodeVideo",
   {"WebFrontendController", "SabrelReporterController"}},
  {PIPELINE_TOPIC(EVT_VIDEO_ENCODER_STEP), "EncodeVideo (its encode thread, at each change)",
   {"WebFrontendController"}},
  {PIPELINE_TOPIC(EVT_SERVER_PICTURES_DROPPED), "RtmpPublisher, RtpPublisher", {"WebFrontendController"}},
  {PIPELINE_TOPIC(EVT_CPU_MEMORY), "nobody", {"WebFrontendController"}},
  {PIPELINE_TOPIC(EVT_CAPTURE_ERROR), "the capture, preview, device and output services",
   {"CameraPreview", "WebFrontendController"}},
  {PIPELINE_TOPIC(EVT_DEVICE_LIST_CHANGED), "WindowsDeviceService", {"WebFrontendController"}},
  {PIPELINE_TOPIC(EVT_MICROPHONE_REMOVED), "WindowsDeviceService",
   {"CaptureMicSoundService", "WebFrontendController"}},
  {PIPELINE_TOPIC(EVT_CAMERA_REMOVED), "WindowsDeviceService",
   {"CaptureCameraService", "WebFrontendController"}},
  {PIPELINE_TOPIC(EVT_LIVE_STOPPED), "RtmpOutputService, RtpOutputService",
   {"EncodeVideo", "EncodeAudio", "WebFrontendController"}},
  {PIPELINE_TOPIC(EVT_LIVE_STARTED), "RtmpOutputService, RtpOutputService (a start taken)",
   {"EncodeVideo", "EncodeAudio", "WebFrontendController"}},
  {PIPELINE_TOPIC(EVT_HEARTBEAT_TIMEOUT), "WebFrontendController (heartbeat check)",
   {"WindowsDeviceService"}},
  {PIPELINE_TOPIC(EVT_SERVER_STATES), "RtmpOutputService, RtpOutputService (every second)",
   {"WebFrontendController"}},

  // The camera preview window.
  {PIPELINE_TOPIC(PREVIEW_SHOW_WINDOW), "CameraPreviewService", {"CameraPreview"}},
  {PIPELINE_TOPIC(PREVIEW_WINDOW_SHOWN), "CameraPreview (main thread)", {"CameraPreviewService"}},
  {PIPELINE_TOPIC(PREVIEW_HIDE_WINDOW), "CameraPreviewService", {"CameraPreview"}},
  {PIPELINE_TOPIC(PREVIEW_GET_HWND), "CameraPreviewService", {"CameraPreview"}},
  {PIPELINE_TOPIC(PREVIEW_HWND_READY), "CameraPreview (main thread)", {"CameraPreviewService"}},
  {PIPELINE_TOPIC(PREVIEW_FRAME_SIZE), "CaptureCameraService", {"CameraPreviewService"}},

  // The WebSocket transport.
  {PIPELINE_TOPIC(WS_RECV_MSG), "WebsocketServerController (per connection, in arrival order)",
   {"WebFrontendController"}},
  {PIPELINE_TOPIC(WS_SEND_MSG), "WebFrontendController (replies)", {"WebsocketServerController"}},
  {PIPELINE_TOPIC(WS_BROADCAST_SIGNAL), "WebFrontendController (pushes)",
   {"WebsocketServerController"}},
  {PIPELINE_TOPIC(WS_BROADCAST_VIDEO), "nobody", {"WebsocketServerController"}},

  // Reports for the APM reporter.
  {PIPELINE_TOPIC(REPORT_EXCEPTION), "the capture, encode and RTMP output services",
   {"SabrelReporterController"}},
  {PIPELINE_TOPIC(REPORT_USER_ACTION), "WebFrontendController", {"SabrelReporterController"}},
};
// clang-format on

#undef PIPELINE_TOPIC
