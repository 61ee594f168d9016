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

// RTP timestamps of AAC frames on the 44.1 kHz clock: each frame comes exactly its 1024 samples
// after the one before. The frames' milliseconds only anchor the count: at the first frame, again
// after a gap (a stamp more than half a frame ahead of the count: frames missing, a pause), and
// for a new time line that lies more than a second behind it. Millisecond rounding does neither,
// and a stamp a little behind the count is jitter: the timestamps never step back for it.
class AacClock {
 public:
  static constexpr uint32_t kSamplesPerFrame = 1024;
  static constexpr int32_t kGapTicks = kSamplesPerFrame / 2;
  static constexpr int32_t kNewLineTicks = 44100;

  uint32_t Next(uint32_t ms);
  // The next frame anchors the count afresh.
  void Reset() { anchored_ = false; }

 private:
  bool anchored_ = false;
  uint32_t next_ = 0;
};

class RtpPacketizer {
 public:
  explicit RtpPacketizer(uint8_t payloadType);

  uint32_t Ssrc() const { return ssrc_; }
  // A new stream: this SSRC and a random first sequence number.
  void Restart(uint32_t ssrc);

  // The packets of Annex B units (start codes of 3 or 4 bytes); when they complete their picture
  // the last packet has the marker bit. Bytes before the first start code are ignored; empty when
  // there is no unit.
  std::vector<std::vector<uint8_t>> PacketizeH264(const uint8_t* data, size_t size, uint32_t timestamp,
                                                  bool pictureEnd = true);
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
