#pragma once
// The records that travel on the bus. Frames are shared by `shared_ptr` and not changed by their
// publisher after publication; records passed by value are copied into the bus's arguments.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One I420 picture of width x height (exactly width * height * 3 / 2 bytes), or one encoded H.264
// NAL unit. `pts` is 0 on captured pictures and set by the video encoder (PTSHelper milliseconds).
// `pictureEnd` marks the encoded unit that completes its picture.
struct VideoFrame {
  int width = 0;
  int height = 0;
  uint32_t pts = 0;
  std::shared_ptr<std::string> data;
  bool pictureEnd = false;
};

// Interleaved PCM, or one AAC frame. `format`: 1 = 8-bit, 2 = 16-bit, 8 = 32-bit samples.
// `pts` is 0 on captured PCM and set on AAC frames.
struct AudioFrame {
  uint32_t format = 0;
  uint32_t channels = 0;
  uint32_t rate = 0;
  std::shared_ptr<std::string> data;
  uint32_t pts = 0;
};

struct VideoEncodecParam {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  uint32_t bitrate = 0;  // kbit/s
};

enum StreamQualityMsg : int32_t {
  STREAM_QUALITY_AUTO = 0,
  STREAM_QUALITY_SMOOTH = 1,
  STREAM_QUALITY_HD = 2,
  STREAM_QUALITY_UHD = 3,
};

struct RtmpServerInfo {
  std::string id;
  std::vector<std::string> ips;
  uint16_t rtmpPort = 0;
  uint16_t httpPort = 0;
  uint16_t bandTestPort = 0;
};

struct RtpServerInfo {
  std::string id;
  std::vector<std::string> ips;
  uint16_t rtpPort = 0;
  uint16_t httpPort = 0;
};

struct StreamStartParam {
  std::string liveId;
  std::vector<RtmpServerInfo> rtmpServers;
  std::vector<RtpServerInfo> rtpServers;
};

struct InUseStreamServerInfo {
  std::string serverId;
  std::string liveUrl;
};

// One streaming server of the live as the front end is shown it (EVT_SERVER_STATES).
struct ServerState {
  std::string serverId;
  bool connected = false;  // the server takes what is published to it
  int64_t since = 0;       // ms since 1970 (UTC): when `connected` last changed
  uint64_t sentBytes = 0;  // bytes of media handed to its connection during this live
};

// UTF-8 texts.
struct LiveTheme {
  std::string liveTitle;
  std::string userName;
};

// Wide texts hold one code point per unit on this platform.
struct StartCameraCfg {
  std::wstring id;
  std::wstring name;
};

struct AudioDevice {
  std::wstring id;
  std::wstring name;
};

struct VideoCapItem {
  std::wstring id;
  std::wstring name;
  bool support800x600 = false;
  bool support1280x720 = false;
  bool support1920x1080 = false;
};

// The cameras.
using VideoCap = std::vector<VideoCapItem>;

struct AudioCapItem {
  std::wstring id;
  std::wstring name;
};

// The microphones.
using AudioCap = std::vector<AudioCapItem>;

// `binary` false: a text frame.
struct WSSendMsg {
  std::string payload;
  bool binary = false;
};
