#pragma once
// A real RTP server for in-process tests: runs the end-to-end harness's RTP receiver
// (harness/rtp_receiver.py, serve mode) as a child and drives it over a pipe. It takes RTP over
// TCP on a free loopback port, serves the liveness page on another, checks every packet and
// rebuilds the H.264 and AAC it carried. The destructor ends it by pid, also after a failed test.
#include <json/json.h>

#include <string>

#include "tests/support/script_peer.h"

namespace corvane_test {

class RtpReceiverPeer {
 public:
  RtpReceiverPeer() : peer_("rtp_receiver.py", "rtp_port") {
    rtpPort_ = static_cast<uint16_t>(peer_.Info()["rtp_port"].asUInt());
    httpPort_ = static_cast<uint16_t>(peer_.Info()["http_port"].asUInt());
  }

  RtpReceiverPeer(const RtpReceiverPeer&) = delete;
  RtpReceiverPeer& operator=(const RtpReceiverPeer&) = delete;

  uint16_t RtpPort() const { return rtpPort_; }
  uint16_t HttpPort() const { return httpPort_; }

  void SetAlive(bool alive) { Command(alive ? "alive 1" : "alive 0"); }
  void SetHangup(bool hangup) { Command(hangup ? "hangup 1" : "hangup 0"); }
  void Refuse() { Command("refuse"); }
  // Reports each connection's SSRC as in use by another source (an RTCP packet under it).
  void Collide() { Command("collide"); }
  void Restart() { Command("restart"); }
  void Pause(bool paused) { Command(paused ? "pause" : "resume"); }
  // {"connections", "open" (not yet closed), "ssrcs" (one per connection), "packets", "video_ms" (one per picture),
  //  "audio_ms" (one per frame), "key_ms", "first_pictures" ({"ms", "key"} per connection),
  //  "errors", "h264", "aac" (the rebuilt files)}.
  Json::Value Stats() {
    Json::Value stats;
    Json::Reader().parse(Command("stats"), stats);
    return stats;
  }

 private:
  std::string Command(const std::string& command) { return peer_.Command(command); }

  ScriptPeer peer_;
  uint16_t rtpPort_ = 0, httpPort_ = 0;
};

}  // namespace corvane_test
