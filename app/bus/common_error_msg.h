#pragma once
// The one user-visible error record. Code 0 is a notice (or, in a switch's result holder with
// empty texts, success); every other code is an error. Texts are UTF-8.
#include <string>

class CommonErrorMsg {
 public:
  CommonErrorMsg() = default;
  CommonErrorMsg(std::string titleText, std::string detailText)
      : title(std::move(titleText)), detail(std::move(detailText)) {}

  int code = 0;
  std::string title;
  std::string detail;
};

// The published record of each user-visible code, with its fixed title and detail; an unknown
// code gives the code with empty texts.
CommonErrorMsg MakeCommonErrorMsg(int code);

namespace ErrorCode {
constexpr int kStreamReconnected = 0;
constexpr int kCameraOpenFailed = 10;
constexpr int kCameraInUse = 11;
constexpr int kCameraRemoved = 12;
constexpr int kCameraCaptureError = 13;
constexpr int kMicrophoneStartFailed = 14;
constexpr int kDesktopCaptureError = 15;
constexpr int kMicrophoneRemoved = 17;
constexpr int kMicrophoneCaptureError = 18;
constexpr int kStreamLost = 19;
constexpr int kStreamReconnectTimeout = 20;
constexpr int kPreviewFailed = 80;
constexpr int kNetworkError = 81;
}  // namespace ErrorCode
