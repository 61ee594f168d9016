#pragma once
// One RTP server found accessible by a check, as its publisher is built for it.
#include <cstdint>
#include <string>

struct RtpServerEntry {
  std::string id;
  std::string ip;  // the first address of the server that answered the liveness check
  uint16_t rtpPort = 0;
  uint16_t httpPort = 0;
};
