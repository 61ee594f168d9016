/*
 * Supplies the texts that the two report topics carry, as character arrays that decay to the
 * `const char*` those topics name. Both topics are asynchronous, so what waits on the pool is the
 * pointer and not a copy of the text; a buffer that dies with its publisher would be gone when the
 * handler reads it. Being inline, each array is one object however many sources include the
 * header.
 */
#pragma once
// Texts published on REPORT_EXCEPTION (event codes) and REPORT_USER_ACTION (actions). Each has
// one definition that lives for the whole process, as the topics require; the report service
// knows them by these spellings ("systempPcmDequeueFull" included).
namespace EventCode {
// camera capture
inline constexpr char kCameraCaptureTimeout[] = "cameraCaptureTimeout";
inline constexpr char kCameraOpenInuse[] = "cameraOpenInuse";
// ErrorCode has an int of the same name (10) for the user-visible record; this one is the report's
// text, so keep the namespace written out where both are used.
inline constexpr char kCameraOpenFailed[] = "cameraOpenFailed";
// Successes travel on the same topic as failures, so a publication there does not by itself mean
// that something went wrong.
inline constexpr char kCameraOpenSuccess[] = "cameraOpenSuccess";
// desktop capture
inline constexpr char kCaptureDesktopTimeout[] = "captureDesktopTimeout";
// microphone capture
inline constexpr char kCaptureMicrophoneTimeout[] = "captureMicrophoneTimeout";
inline constexpr char kStartMicrophoneFailed[] = "startMicrophoneFailed";
inline constexpr char kStartMicrophoneSuccess[] = "startMicrophoneSuccess";
// system-sound capture
inline constexpr char kStartSystemCaptureFailed[] = "startSystemCaptureFailed";
inline constexpr char kStartSystemCaptureSuccess[] = "startSystemCaptureSuccess";
// audio encoder
inline constexpr char kMicrophonePcmDequeueFull[] = "microphonePcmDequeueFull";
inline constexpr char kSystemPcmDequeueFull[] = "systempPcmDequeueFull";
inline constexpr char kPcmEncodeFailed[] = "pcmEncodeFailed";
inline constexpr char kMicrophoneResampleFailed[] = "microphoneResampleFailed";
inline constexpr char kSystemsoundResampleFailed[] = "systemsoundResampleFailed";
// video encoder
inline constexpr char kCameraYuvQueueFull[] = "cameraYuvQueueFull";
inline constexpr char kDesktopYuvQueueFull[] = "desktopYuvQueueFull";
inline constexpr char kImageYuvQueueFull[] = "imageYuvQueueFull";
inline constexpr char kResetH264EncoderFailed[] = "resetH264EncoderFailed";
inline constexpr char kYuvEncodeFailed[] = "yuvEncodeFailed";
inline constexpr char kSoftwareEncoder[] = "softwareEncoder";
inline constexpr char kHardwareEncoder[] = "hardwareEncoder";
inline constexpr char kEmptyEncoder[] = "emptyEncoder";
inline constexpr char kInitEncoderFailed[] = "initEncoderFailed";
inline constexpr char kInitEncoderSuccess[] = "initEncoderSuccess";
// RTMP output
inline constexpr char kRtmpConnected[] = "rtmpConnected";
inline constexpr char kRtmpReconnected[] = "rtmpReconnected";
inline constexpr char kRtmpDisconnected[] = "rtmpDisconnected";
inline constexpr char kNoRtmpServers[] = "noRtmpServers";
}  // namespace EventCode

namespace UserAction {
inline constexpr char kCreateLive[] = "createLive";
inline constexpr char kAutoQuality[] = "autoQuality";
inline constexpr char kSmoothQuality[] = "smoothQuality";
// This value and the next begin with capitals, unlike the other actions; the match with the report
// service depends on that.
inline constexpr char kHDQuality[] = "HDQuality";
inline constexpr char kUHDQuality[] = "UHDQuality";
// REPORT_USER_ACTION has an empty second argument, so on and off need a text each, where the
// matching command topics carry a bool.
inline constexpr char kEnableMicrophone[] = "enableMicrophone";
inline constexpr char kDisableMicrophone[] = "disableMicrophone";
inline constexpr char kEnableDesktop[] = "enableDesktop";
inline constexpr char kDisableDesktop[] = "disableDesktop";
inline constexpr char kEnableCamera[] = "enableCamera";
inline constexpr char kDisableCamera[] = "disableCamera";
inline constexpr char kSwitchCamera[] = "switchCamera";
inline constexpr char kSwitchMicrophone[] = "switchMicrophone";
inline constexpr char kStartLive[] = "startLive";
inline constexpr char kPauseLive[] = "pauseLive";
inline constexpr char kStopLive[] = "stopLive";
}  // namespace UserAction
