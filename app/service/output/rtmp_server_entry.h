#pragma once
// One RTMP server found accessible by a check, as its publisher is built for it.
#include <cstdint>
#include <string>

#include "service/output/url_host.h"

struct RtmpServerEntry {
  std::string id;
  std::string ip;  // the first address of the server that answered the liveness check
  uint16_t rtmpPort = 0;
  std::string path;  // "/live/" + live id
  uint16_t httpPort = 0;
  uint16_t bandTestPort = 0;  // kept, not used

  // "rtmp://" + ip + ":" + rtmpPort + path.
  std::string BuildUrl() const { return "rtmp://" + UrlHost(ip) + ":" + std::to_string(rtmpPort) + path; }
};

// The URL for logs: the stream key (the live id) is a credential and is not written out.
inline std::string MaskStreamKey(const std::string& url) {
  const size_t live = url.find("/live/");
  if (live == std::string::npos) return url;
  return url.substr(0, live + 6) + "***";
}
