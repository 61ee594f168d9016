// The RTP packets of H.264 pictures and AAC frames, read back as a receiver reads them.
#include "rtp_packetizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace voxa {
namespace jx_rtp {
namespace {

using Packets = std::vector<std::vector<uint8_t>>;

// The size must be at least 1 for the header byte. Neighbouring filler bytes differ by 7, so two
// zeros never stand side by side.
std::vector<uint8_t> Nal(uint8_t header, size_t size) {
  std::vector<uint8_t> nal(size);
  nal[0] = header;
  for (size_t i = 1; i < size; ++i) nal[i] = static_cast<uint8_t>(i * 7 + 1);  // no start codes
  return nal;
}

uint16_t Sequence(const std::vector<uint8_t>& p) { return static_cast<uint16_t>(p[2] << 8 | p[3]); }
// Reads 32 bits, high byte first. In the RTP header the timestamp is at 4 and the SSRC at 8.
uint32_t Word(const std::vector<uint8_t>& p, size_t at) {
  return uint32_t{p[at]} << 24 | uint32_t{p[at + 1]} << 16 | uint32_t{p[at + 2]} << 8 | p[at + 3];
}
bool Marker(const std::vector<uint8_t>& p) { return (p[1] & 0x80) != 0; }

// The NAL units a receiver rebuilds from single NAL unit and FU-A packets.
std::vector<std::vector<uint8_t>> Reassemble(const Packets& packets) {
  std::vector<std::vector<uint8_t>> nals;
  for (const auto& p : packets) {
    // The payload begins after the 12-byte RTP header. Its first byte is the NAL header of a whole
    // unit or the indicator of a fragment.
    const uint8_t type = p[12] & 0x1f;
    if (type == 28) {
      // The start bit opens a new unit, whose header is put together again from two bytes:
      // indicator 0x7c and FU header 0x85 give 0x60 | 0x05 = 0x65.
      if (p[13] & 0x80) nals.push_back({static_cast<uint8_t>((p[12] & 0xe0) | (p[13] & 0x1f))});
      // Later fragments join the unit opened last, so the packets must begin with a start fragment
      // or a whole unit.
      nals.back().insert(nals.back().end(), p.begin() + 14, p.end());
    } else {
      nals.emplace_back(p.begin() + 12, p.end());
    }
  }
  return nals;
}

// Expects the packets of exactly one picture or frame: one timestamp for all, the marker on the
// last packet alone, and sequence numbers without a gap.
void ExpectHeaders(const Packets& packets, uint8_t payloadType, uint32_t ssrc, uint32_t timestamp) {
  for (size_t i = 0; i < packets.size(); ++i) {
    const auto& p = packets[i];
    ASSERT_GE(p.size(), 13u);
    EXPECT_LE(p.size(), 12 + kMaxPayload);
    EXPECT_EQ(p[0], 0x80);
    EXPECT_EQ(p[1] & 0x7f, payloadType);
    EXPECT_EQ(Word(p, 4), timestamp);
    EXPECT_EQ(Word(p, 8), ssrc);
    EXPECT_EQ(Marker(p), i + 1 == packets.size()) << "packet " << i;
    if (i > 0) {
      // The cast makes the step from 65535 to 0 count as one.
      EXPECT_EQ(Sequence(p), static_cast<uint16_t>(Sequence(packets[i - 1]) + 1));
    }
  }
}

TEST(RtpPacketizer, PicturesComeBackWholeWithTheMarkerOnTheirLastPacket) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> nals;
    std::vector<int> startCodes;  // 3 or 4 per unit
    size_t packets;
  };
  // The sizes lie on both sides of the limit. 1400 bytes fit one packet. Of 1401 bytes, 1400 are
  // left after the NAL header, which take fragments of 1398 and 2. The IDR of 5000 bytes takes
  // four.
  const std::vector<Case> cases = {
      {"one small slice", {Nal(0x41, 300)}, {4}, 1},
      {"slice of exactly one payload", {Nal(0x41, kMaxPayload)}, {3}, 1},
      {"slice one byte over", {Nal(0x41, kMaxPayload + 1)}, {4}, 2},
      {"sps, pps and a large idr", {Nal(0x67, 20), Nal(0x68, 4), Nal(0x65, 5000)}, {4, 4, 3}, 2 + 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> annexB = {0xff};  // bytes before the first start code are ignored
    for (size_t n = 0; n < c.nals.size(); ++n) {
      // A start code of four bytes is the one of three with a zero before it.
      if (c.startCodes[n] == 4) annexB.push_back(0);
      annexB.insert(annexB.end(), {0, 0, 1});
      annexB.insert(annexB.end(), c.nals[n].begin(), c.nals[n].end());
    }
    RtpPacketizer packetizer(96);
    packetizer.Restart(0xdeadbeef);
    const Packets packets = packetizer.PacketizeH264(annexB.data(), annexB.size(), VideoClock(1001));
    EXPECT_EQ(packets.size(), c.packets);
    // 1001 ms * 90 = 90090 ticks.
    ExpectHeaders(packets, 96, 0xdeadbeef, 90090);
    EXPECT_EQ(Reassemble(packets), c.nals);
  }
}

// A picture sent as several slices of one timestamp: only the slice that ends it is marked.
TEST(RtpPacketizer, OnlyTheUnitsThatEndAPictureCarryTheMarker) {
  RtpPacketizer packetizer(96);
  packetizer.Restart(5);
  Packets all;
  // A slice of 3000 bytes has 2999 after its header: two fragments of 1398 and one of 203.
  const std::vector<size_t> slices = {300, 3000, 300, 3000};  // single packets and FU-A
  for (size_t n = 0; n < slices.size(); ++n) {
    std::vector<uint8_t> annexB = {0, 0, 0, 1};
    const auto nal = Nal(0x65, slices[n]);
    annexB.insert(annexB.end(), nal.begin(), nal.end());
    const Packets packets =
        packetizer.PacketizeH264(annexB.data(), annexB.size(), 3600, n + 1 == slices.size());
    // Joined in sending order, so the check below also covers the sequence numbers from one call
    // to the next.
    all.insert(all.end(), packets.begin(), packets.end());
  }
  ASSERT_EQ(all.size(), 1u + 3 + 1 + 3);
  ExpectHeaders(all, 96, 5, 3600);  // one marker, on the very last packet
}

TEST(RtpPacketizer, SequenceRunsOnAcrossPicturesAndRestartsWithANewStream) {
  RtpPacketizer packetizer(96);
  packetizer.Restart(7);
  const auto nal = Nal(0x41, 3000);
  std::vector<uint8_t> annexB = {0, 0, 0, 1};
  annexB.insert(annexB.end(), nal.begin(), nal.end());
  const Packets first = packetizer.PacketizeH264(annexB.data(), annexB.size(), 0);
  const Packets second = packetizer.PacketizeH264(annexB.data(), annexB.size(), 40);
  // The timestamp changes between the two pictures, but the numbering does not start again.
  EXPECT_EQ(Sequence(second.front()), static_cast<uint16_t>(Sequence(first.back()) + 1));
  // The first three bytes are all zero, which is not yet a start code.
  EXPECT_TRUE(packetizer.PacketizeH264(annexB.data(), 3, 0).empty());  // no unit
  packetizer.Restart(8);
  // Only the new SSRC is checked, as the first sequence number is random.
  EXPECT_EQ(Word(packetizer.PacketizeH264(annexB.data(), annexB.size(), 0).front(), 8), 8u);
}

TEST(RtpPacketizer, AacFramesCarryOneAuHeaderWithTheirWholeSize) {
  // With four bytes of AU header, 1396 bytes just fill a packet and 1397 need two. 8191 is the
  // largest frame that can be described.
  for (size_t size : {size_t{1}, size_t{371}, kMaxPayload - 4, kMaxPayload - 3, size_t{3000}, size_t{8191}}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> frame(size);
    for (size_t i = 0; i < size; ++i) frame[i] = static_cast<uint8_t>(i);
    RtpPacketizer packetizer(97);
    packetizer.Restart(42);
    const Packets packets = packetizer.PacketizeAac(frame.data(), size, AudioClock(1000));
    // The size divided by 1396, rounded up: (3000 + 1395) / 1396 = 3.
    ASSERT_EQ(packets.size(), (size + kMaxPayload - 5) / (kMaxPayload - 4));
    ExpectHeaders(packets, 97, 42, 44100);
    std::vector<uint8_t> back;
    for (const auto& p : packets) {
      EXPECT_EQ(p[12] << 8 | p[13], 16);                      // AU-headers-length in bits
      // The size of the whole frame is expected in every fragment, not the size of the fragment.
      EXPECT_EQ(size_t(p[14] << 5 | p[15] >> 3), size);        // AU-size
      EXPECT_EQ(p[15] & 7, 0);                                 // AU-index
      back.insert(back.end(), p.begin() + 16, p.end());
    }
    EXPECT_EQ(back, frame);
  }
  RtpPacketizer packetizer(97);
  // One byte more than the 13-bit size can hold.
  std::vector<uint8_t> tooLarge(8192);
  EXPECT_TRUE(packetizer.PacketizeAac(tooLarge.data(), tooLarge.size(), 0).empty());
}

TEST(RtpPacketizer, ClocksFollowMillisecondsAndWrapAsRtpTimestamps) {
  struct Case {
    uint32_t ms, video, audio;
  };
  // The last row is the largest millisecond value. The product is formed in 64 bits and then cut
  // to 32, so the video clock gives 2^32 - 90.
  for (const Case& c : std::vector<Case>{{0, 0, 0},
                                         {23, 2070, 1014},  // 1014.3
                                         {1000, 90000, 44100},
                                         {4294967295u, static_cast<uint32_t>(4294967295ull * 90),
                                          static_cast<uint32_t>((4294967295ull * 441 + 5) / 10)}}) {
    EXPECT_EQ(VideoClock(c.ms), c.video) << c.ms;
    EXPECT_EQ(AudioClock(c.ms), c.audio) << c.ms;
  }
}

// Frames of 1024 samples stamped in whole milliseconds, as the encoder stamps them: frame n at
// round(n * 1024 / 44.1) after the start.
uint32_t FrameMs(uint32_t start, uint32_t n) {
  // The factor 10 keeps 44.1 whole as 441, and 220, about half of that, rounds to the nearest.
  // Frames 1, 2 and 3 come at 23, 46 and 70 ms.
  return start + static_cast<uint32_t>((uint64_t{n} * 1024 * 10 + 220) / 441);
}

TEST(AacClock, CountsSamplesAndReanchorsOnlyAfterAGap) {
  struct Case {
    const char* name;
    std::vector<uint32_t> ms;        // the frames' stamps
    std::vector<uint32_t> expected;  // their RTP timestamps
  };
  const uint32_t base = 1000;
  const uint32_t t0 = AudioClock(base);
  // Adds a run of frames stamped from a given time, together with timestamps that rise by 1024
  // from the given ticks. Two runs in one case mean that the clock must anchor again at the
  // second.
  auto counted = [](uint32_t from, uint32_t frames, uint32_t ticks, std::vector<uint32_t>& ms,
                    std::vector<uint32_t>& expected) {
    for (uint32_t n = 0; n < frames; ++n) {
      ms.push_back(FrameMs(from, n));
      expected.push_back(ticks + n * 1024);
    }
  };
  std::vector<Case> cases;
  {
    // Millisecond steps of 23 and 24 (ticks of 1014 and 1058) give steps of exactly 1024.
    Case c{"rounded milliseconds", {}, {}};
    // Rounding is off by at most half a millisecond, about 22 ticks, far below the 512 that count
    // as a gap.
    counted(base, 200, t0, c.ms, c.expected);
    cases.push_back(c);
  }
  {
    // Stamps off by up to 11 ms either way are jitter, not a gap.
    Case c{"jitter", {}, {}};
    counted(base, 6, t0, c.ms, c.expected);
    // 11 ms are about 485 ticks, just under the limit of 512.
    c.ms[1] += 11;
    c.ms[2] -= 11;
    c.ms[4] += 6;
    cases.push_back(c);
  }
  {
    // One frame missing: the count takes the stamp again, then goes on by 1024.
    Case c{"one frame lost", {}, {}};
    counted(base, 2, t0, c.ms, c.expected);
    // Frame 2 is left out. Frame 3 at 1070 ms is 47187 ticks where the count stands at 46148, and
    // 1039 ahead is a gap.
    counted(FrameMs(base, 3), 3, AudioClock(FrameMs(base, 3)), c.ms, c.expected);
    cases.push_back(c);
  }
  {
    Case c{"a pause of two seconds", {}, {}};
    counted(base, 3, t0, c.ms, c.expected);
    counted(base + 2000, 3, AudioClock(base + 2000), c.ms, c.expected);
    cases.push_back(c);
  }
  {
    // One frame stamped 20 ms late is taken as a gap; the next, on time again, is not sent back.
    Case c{"a late stamp", {}, {}};
    counted(base, 2, t0, c.ms, c.expected);
    c.ms.push_back(FrameMs(base, 2) + 20);
    // 1066 ms are 47011 ticks, 863 ahead of the count, so the clock anchors here. Frame 3 then
    // lies 848 behind the new count, which is less than a second, and is simply counted on.
    c.expected.push_back(AudioClock(FrameMs(base, 2) + 20));
    for (uint32_t n = 3; n < 6; ++n) {
      c.ms.push_back(FrameMs(base, n));
      c.expected.push_back(c.expected.back() + 1024);
    }
    cases.push_back(c);
  }
  {
    Case c{"stamps half a second behind", {}, {}};
    // The second run starts about 25100 ticks behind the count, within the 44100 allowed, so the
    // timestamps go on rising by 1024.
    counted(base + 1000, 3, AudioClock(base + 1000), c.ms, c.expected);
    for (uint32_t n = 0; n < 3; ++n) {
      c.ms.push_back(FrameMs(base + 500, n));
      c.expected.push_back(c.expected.back() + 1024);
    }
    cases.push_back(c);
  }
  {
    Case c{"a time line that starts two seconds earlier", {}, {}};
    // Here the second run starts 91272 ticks behind, more than a second, so the clock takes its
    // stamp and goes back.
    counted(base + 2000, 3, AudioClock(base + 2000), c.ms, c.expected);
    counted(base, 3, t0, c.ms, c.expected);
    cases.push_back(c);
  }
  {
    // The ticks pass 2^32 some 24 frames in and go on counting modulo 2^32.
    Case c{"ticks wrap", {}, {}};
    // This is 4294943100 ticks, 24196 short of 2^32, so frame 24 gets the timestamp 24576 - 24196
    // = 380.
    const uint32_t wrap = 97391000;
    counted(wrap, 100, AudioClock(wrap), c.ms, c.expected);
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new clock for each case, so that its first frame anchors the count.
    AacClock clock;
    for (size_t n = 0; n < c.ms.size(); ++n) EXPECT_EQ(clock.Next(c.ms[n]), c.expected[n]) << "frame " << n;
  }
}

TEST(AacClock, ResetAnchorsTheNextFrameAfresh) {
  AacClock clock;
  EXPECT_EQ(clock.Next(1000), AudioClock(1000));
  EXPECT_EQ(clock.Next(1023), AudioClock(1000) + 1024);
  clock.Reset();
  // 1046 ms are 46129 ticks. Without the reset the count would have gone on to 46148, as a stamp
  // 19 ticks behind does not move it.
  EXPECT_EQ(clock.Next(1046), AudioClock(1046));
}

}  // namespace
}  // namespace jx_rtp
}  // namespace voxa
