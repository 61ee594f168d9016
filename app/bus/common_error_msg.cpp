/*
 * Turns a numeric code into the record shown to the user by a linear search of a fixed table; a
 * new code needs a row here as well as its constant.
 */
#include "bus/common_error_msg.h"

#include <iterator>

namespace {

struct Entry {
  int code;
  const char* title;
  const char* detail;
};

// The texts the front end shows; they are the product's own and stay as they are.
constexpr Entry kEntries[] = {
    {ErrorCode::kStreamReconnected, "直播恢复", "推流重连成功"},
    {ErrorCode::kCameraOpenFailed, "异常", "摄像头打开失败"},
    {ErrorCode::kCameraInUse, "异常", "摄像头已被占用"},
    {ErrorCode::kCameraRemoved, "异常", "摄像头被移除"},
    {ErrorCode::kCameraCaptureError, "异常", "摄像头采集错误"},
    {ErrorCode::kMicrophoneStartFailed, "异常", "麦克风打开失败"},
    {ErrorCode::kDesktopCaptureError, "异常", "桌面采集错误"},
    {ErrorCode::kMicrophoneRemoved, "异常", "麦克风被移除"},
    {ErrorCode::kMicrophoneCaptureError, "异常", "麦克风采集错误"},
    {ErrorCode::kStreamLost, "直播中断", "推流断开，正在重连"},
    {ErrorCode::kStreamReconnectTimeout, "直播停止", "推流重连超时"},
    {ErrorCode::kPreviewFailed, "异常", "预览摄像头失败"},
    {ErrorCode::kNetworkError, "异常", "网络异常,请稍后重试"},
};

}  // namespace

CommonErrorMsg MakeCommonErrorMsg(int code) {
  CommonErrorMsg msg;
  msg.code = code;
  // The first match ends the search. Code 16 has no row, so its texts stay empty, while 0 finds
  // the reconnection row and not an empty success record.
  for (const auto& entry : kEntries) {
    if (entry.code == code) {
      msg.title = entry.title;
      msg.detail = entry.detail;
      break;
    }
  }
  return msg;
}
