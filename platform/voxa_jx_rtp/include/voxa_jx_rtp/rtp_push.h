#pragma once
// The RTP push library's entry points. One RtpPush carries one RTP stream (one SSRC, H.264 with
// payload type 96 on a 90 kHz clock, AAC with payload type 97 on a 44.1 kHz clock) to one server
// over TCP, each packet framed by its 16-bit length (RFC 4571). All calls of one object must be
// serialised by the caller; they run on the caller's thread and block at most for the connect
// or send time-out. Byte pointers are read before the call returns.
#include <cstdint>
#include <string>

#include "platform/os/library_log.h"

#define VOXA_JX_RTP_API __attribute__((visibility("default")))

namespace voxa {
namespace jx_rtp {

// The library's log lines: source file, line, function, level (0 trace, 1 information,
// 2 warning, 3 error) and text. Process-wide; null stops logging.
using LogCallback = Platform::LogCallback;

constexpr uint8_t kH264PayloadType = 96;
constexpr uint8_t kAacPayloadType = 97;

class VOXA_JX_RTP_API RtpPush {
 public:
  RtpPush();
  // Ends the stream and closes the connection.
  ~RtpPush();
  RtpPush(const RtpPush&) = delete;
  RtpPush& operator=(const RtpPush&) = delete;

  // Opens the connection to ip (an IPv4 or IPv6 literal, or a host name) and port, closing any
  // earlier one. A refused or unreachable server fails at once, a silent one within 3 s. May be
  // called again after any failure.
  bool Connect(const std::string& ip, const unsigned short& port);
  // Starts the stream with this SSRC, or with a random one for 0 or for an SSRC the server
  // reported in use by another source (an RTCP packet under it: the send that follows fails);
  // returns the SSRC in use, 0 when not connected. Starting again with the SSRC in use
  // continues its sequence numbers and clock, so a reconnected stream goes on where it broke off.
  unsigned int StartPushRtp(unsigned int ssrc);
  // Ends the stream with that SSRC; false when no such stream runs.
  bool StopPushRtp(unsigned int ssrc);
  // Annex B H.264 (one or more NAL units with start codes, of one picture) stamped pts
  // milliseconds: RTP timestamp pts * 90. Units up to the packet size go as single NAL unit
  // packets, larger ones as FU-A fragments. pictureEnd tells that the units complete their
  // picture: their last packet has the marker bit. A picture may come in several calls of one
  // pts, the last with pictureEnd; without the flag each call is taken as a whole picture.
  // False when no stream runs or the send failed (the connection is closed then).
  bool SendH264(unsigned char* data, unsigned int size, unsigned int pts, bool pictureEnd);
  bool SendH264(unsigned char* data, unsigned int size, unsigned int pts);
  // One raw AAC frame (no ADTS header) as an RFC 3640 AAC-hbr access unit (one AU header),
  // fragmented when larger than a packet. RTP timestamps count samples: each frame 1024 after
  // the one before, anchored at pts * 44.1 by the stream's first frame and again after a gap (a
  // pts more than half a frame ahead of the count) or for a new time line (a pts more than a
  // second behind it). False as for SendH264.
  bool SendAAC(unsigned char* data, unsigned int size, unsigned int pts);

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace jx_rtp
}  // namespace voxa

VOXA_JX_RTP_API void SetVoxaJxRtpLogCallback(voxa::jx_rtp::LogCallback callback);
