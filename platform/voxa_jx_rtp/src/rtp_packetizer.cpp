/*
 * Cuts H.264 units and AAC frames into RTP packets and counts the timestamps of the AAC frames.
 * Both packetizing methods build each packet on a fresh header, and each header uses up one
 * sequence number, so packets must be sent in the order they are returned. The packets own copies
 * of their bytes and do not point into the input.
 */
#include "rtp_packetizer.h"

#include <algorithm>
#include <random>

#include "platform/media_units/h264_units.h"

namespace voxa {
namespace jx_rtp {

uint32_t AacClock::Next(uint32_t ms) {
  const uint32_t stamped = AudioClock(ms);
  // The unsigned difference read as signed stays right across the wrap of the clock. After a first
  // frame at 1000 ms (44100) the count is 45124. A stamp of 1023 ms is 45114, a drift of -10, so
  // the count stands and 45124 is returned.
  const int32_t drift = static_cast<int32_t>(stamped - next_);
  if (!anchored_ || drift > kGapTicks || drift < -kNewLineTicks) {
    next_ = stamped;
    anchored_ = true;
  }
  const uint32_t timestamp = next_;
  next_ += kSamplesPerFrame;
  return timestamp;
}

// The top bit of the payload type's byte is the marker, so the type is kept to seven bits.
RtpPacketizer::RtpPacketizer(uint8_t payloadType) : payloadType_(payloadType & 0x7f) {}

void RtpPacketizer::Restart(uint32_t ssrc) {
  ssrc_ = ssrc;
  std::random_device device;
  // Low in the range, so a wrap does not come at once.
  sequence_ = static_cast<uint16_t>(device() & 0x0fff);
}

std::vector<uint8_t> RtpPacketizer::Header(uint32_t timestamp, bool marker) {
  // The number wraps from 65535 to 0 and is spent even if the packet is never sent.
  const uint16_t sequence = sequence_++;
  return {0x80,  // version 2, no padding, no extension, no CSRC
          static_cast<uint8_t>((marker ? 0x80 : 0) | payloadType_),
          static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence),
          static_cast<uint8_t>(timestamp >> 24), static_cast<uint8_t>(timestamp >> 16),
          static_cast<uint8_t>(timestamp >> 8), static_cast<uint8_t>(timestamp),
          static_cast<uint8_t>(ssrc_ >> 24), static_cast<uint8_t>(ssrc_ >> 16),
          static_cast<uint8_t>(ssrc_ >> 8), static_cast<uint8_t>(ssrc_)};
}

std::vector<std::vector<uint8_t>> RtpPacketizer::PacketizeH264(const uint8_t* data, size_t size,
                                                               uint32_t timestamp, bool pictureEnd) {
  std::vector<std::vector<uint8_t>> packets;
  const std::vector<Platform::H264Unit> nals = Platform::SplitAnnexB(data, size);
  for (size_t n = 0; n < nals.size(); ++n) {
    const Platform::H264Unit& nal = nals[n];
    const bool endsPicture = pictureEnd && n + 1 == nals.size();
    if (nal.size <= kMaxPayload) {
      std::vector<uint8_t> packet = Header(timestamp, endsPicture);
      packet.insert(packet.end(), nal.data, nal.data + nal.size);
      packets.push_back(std::move(packet));
      continue;
    }
    // FU-A: the NAL header's F and NRI bits in the indicator, its type in the FU header.
    const uint8_t indicator = static_cast<uint8_t>((nal.data[0] & 0xe0) | 28);
    const uint8_t type = nal.data[0] & 0x1f;
    // Two bytes go to the FU indicator and FU header, leaving 1398. The loop starts at 1 because
    // those two bytes already carry the NAL header: a unit of 5000 bytes has 4999 left to send, in
    // three full fragments and one of 805.
    const size_t chunk = kMaxPayload - 2;
    for (size_t at = 1; at < nal.size; at += chunk) {
      const size_t take = std::min(chunk, nal.size - at);
      // A unit that gets here has at least 1400 bytes after its header, more than one chunk, so no
      // fragment is both first and last.
      const bool first = at == 1, last = at + take == nal.size;
      std::vector<uint8_t> packet = Header(timestamp, endsPicture && last);
      packet.push_back(indicator);
      packet.push_back(static_cast<uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type));
      packet.insert(packet.end(), nal.data + at, nal.data + at + take);
      packets.push_back(std::move(packet));
    }
  }
  return packets;
}

std::vector<std::vector<uint8_t>> RtpPacketizer::PacketizeAac(const uint8_t* data, size_t size,
                                                              uint32_t timestamp) {
  std::vector<std::vector<uint8_t>> packets;
  // 8191 is the largest value of the 13-bit size field.
  if (size == 0 || size > 8191) return packets;
  // AU-headers-length (16 bits), then one AU header: the whole frame's size and index 0. Each
  // fragment repeats it (RFC 3640, 3.2.3).
  const uint8_t auHeader[4] = {0x00, 0x10, static_cast<uint8_t>(size >> 5), static_cast<uint8_t>((size & 0x1f) << 3)};
  // The size is split 8 bits and 5 bits over the last two header bytes: 371 gives 0x0b and 0x98.
  const size_t chunk = kMaxPayload - sizeof auHeader;
  for (size_t at = 0; at < size; at += chunk) {
    const size_t take = std::min(chunk, size - at);
    std::vector<uint8_t> packet = Header(timestamp, at + take == size);
    packet.insert(packet.end(), auHeader, auHeader + sizeof auHeader);
    packet.insert(packet.end(), data + at, data + at + take);
    packets.push_back(std::move(packet));
  }
  return packets;
}

}  // namespace jx_rtp
}  // namespace voxa
