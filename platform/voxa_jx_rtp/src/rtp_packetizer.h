#pragma once
// RTP packets of one medium of one stream (RFC 3550): H.264 per RFC 6184 (single NAL unit
// packets and FU-A, non-interleaved) and AAC per RFC 3640 (mpeg4-generic, AAC-hbr: 13-bit size,
// 3-bit index). One sequence per medium; the caller gives the media clock. Used by one thread.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace voxa {
namespace jx_rtp {

constexpr size_t kMaxPayload = 1400;  // fits an Ethernet frame with IP, TCP and framing

// Milliseconds to the 90 kHz and 44.1 kHz clocks, modulo 2^32 as RTP timestamps are.
inline uint32_t VideoClock(uint32_t ms) { return static_cast<uint32_t>(uint64_t{ms} * 90); }
inline uint32_t AudioClock(uint32_t ms) { return static_cast<uint32_t>((uint64_t{ms} * 441 + 5) / 10); }

class RtpPacketizer {
 public:
  explicit RtpPacketizer(uint8_t payloadType);

  uint32_t Ssrc() const { return ssrc_; }
  // A new stream: this SSRC and a random first sequence number.
  void Restart(uint32_t ssrc);

  // The packets of one picture's Annex B units (start codes of 3 or 4 bytes); the last one has
  // the marker bit. Bytes before the first start code are ignored; empty when there is no unit.
  std::vector<std::vector<uint8_t>> PacketizeH264(const uint8_t* data, size_t size, uint32_t timestamp);
  // The packets of one AAC frame (more than one only when it exceeds a packet); the last one
  // has the marker bit. Frames above 8191 bytes cannot be described and give no packet.
  std::vector<std::vector<uint8_t>> PacketizeAac(const uint8_t* data, size_t size, uint32_t timestamp);

 private:
  std::vector<uint8_t> Header(uint32_t timestamp, bool marker);

  const uint8_t payloadType_;
  uint32_t ssrc_ = 0;
  uint16_t sequence_ = 0;
};

}  // namespace jx_rtp
}  // namespace voxa
