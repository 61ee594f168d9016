/*
 * Feeds synthetic PCM to the AAC encoder and judges the result by decoding it again. Init must
 * succeed first; it reports how many samples an Encode call takes, and the encoding loops step
 * through the PCM by that amount. Encode answers with a byte count, 0 while it is still filling
 * up, or -1 for a refusal. Its raw frames are wrapped in ADTS headers so that a decoder accepts
 * them, and tones, bit rate and burst positions are then measured on the decoded sound.
 */
#include "voxa_audio_encoder/audio_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/testing/aac_probe.h"

namespace voxa::audio_encoder {
namespace {

using vorlan::testing::DecodeAdts;
using vorlan::testing::ToneAmplitude;
using vorlan::testing::WrapAdts;

// `frames` counts samples per channel, so the result holds twice as many, left first. The
// amplitude must stay within 32767 to fit the cast.
std::vector<int16_t> StereoSine(size_t frames, double left_hz, double right_hz, double amplitude) {
  std::vector<int16_t> pcm(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    pcm[2 * i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * left_hz * i / 44100)));
    pcm[2 * i + 1] =
        static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * right_hz * i / 44100)));
  }
  return pcm;
}

TEST(VoxaAudioEncoderTest, EncodesStereo16BitIntoAacThatDecodesToTheSameTones) {
  AudioEncoder encoder;
  unsigned long input_samples = 0;
  unsigned long max_output = 0;
  ASSERT_TRUE(encoder.Init(44100, 2, PcmS16Interleaved, &input_samples, &max_output));
  // The count covers both channels: 1024 samples for each of two.
  EXPECT_EQ(input_samples, 2048u);
  EXPECT_GE(max_output, 1536u);

  const size_t seconds = 2;
  std::vector<int16_t> pcm = StereoSine(44100 * seconds, 440, 1000, 10000);
  // Pads with silence to whole blocks, as the loop skips a short last one: 176400 samples become
  // 87 * 2048 = 178176.
  pcm.resize((pcm.size() / input_samples + 1) * input_samples);
  std::vector<unsigned char> out(max_output);
  std::vector<std::string> frames;
  int priming = 0;
  for (size_t at = 0; at + input_samples <= pcm.size(); at += input_samples) {
    // The pointer type is only the interface's; the data are 16-bit samples and the count is in
    // samples, not in ints or bytes.
    const int n = encoder.Encode(reinterpret_cast<int*>(pcm.data() + at),
                                 static_cast<unsigned>(input_samples), out.data(),
                                 static_cast<unsigned>(out.size()));
    ASSERT_GE(n, 0);
    if (n == 0) {
      EXPECT_TRUE(frames.empty()) << "no gaps once frames flow";
      ++priming;
      continue;
    }
    // An ADTS header begins with a 0xFF sync byte.
    EXPECT_NE(out[0], 0xFF) << "raw frames carry no ADTS header";
    frames.emplace_back(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
  }
  EXPECT_LE(priming, 2);
  const std::vector<int16_t> decoded = DecodeAdts(WrapAdts(frames, 44100, 2));
  ASSERT_GE(decoded.size(), 2 * 44100u);
  // Away from the priming edge each channel carries its own tone at the level it went in with.
  EXPECT_NEAR(ToneAmplitude(decoded, 22050, 22050, 0, 440), 10000, 500);
  EXPECT_NEAR(ToneAmplitude(decoded, 22050, 22050, 1, 1000), 10000, 500);
  // The right channel's tone must be nearly absent on the left, which catches swapped or mixed
  // channels.
  EXPECT_LT(ToneAmplitude(decoded, 22050, 22050, 0, 1000), 200);
  // 128 kbit/s: 2 s of sound make about 32 KB.
  size_t bytes = 0;
  for (const std::string& f : frames) bytes += f.size();
  // A frame lasts 1024 / 44100 s, so 85 frames last about 1.97 s and should take about 31.6 KB.
  EXPECT_NEAR(static_cast<double>(bytes) * 8 / (frames.size() * 1024.0 / 44100), 128000, 20000);
}

// The first decoded sample louder than `threshold`, per channel frame.
size_t FirstLoud(const std::vector<int16_t>& stereo, int threshold) {
  for (size_t i = 0; i < stereo.size(); ++i)
    if (std::abs(stereo[i]) > threshold) return i / 2;
  // Without a loud sample the result is the interleaved length, beyond every frame index.
  return stereo.size();
}

// Each frame says where it begins in the input, so that the encoder's delay can be taken off:
// a burst given at sample S decodes at S once the first frame's position is added.
TEST(VoxaAudioEncoderTest, EachFrameTellsWhereInTheInputItBegins) {
  AudioEncoder encoder;
  unsigned long input_samples = 0;
  unsigned long max_output = 0;
  ASSERT_TRUE(encoder.Init(44100, 2, PcmS16Interleaved, &input_samples, &max_output));
  EXPECT_EQ(encoder.LastFramePosition(), 0);
  for (size_t burst : {size_t{10000}, size_t{30000}}) {
    SCOPED_TRACE(burst);
    // Opening again on the same encoder starts the positions afresh for each burst.
    ASSERT_TRUE(encoder.Init(44100, 2, PcmS16Interleaved, &input_samples, &max_output));
    std::vector<int16_t> pcm(44100 * 2, 0);
    const std::vector<int16_t> tone = StereoSine(4410, 1000, 1000, 12000);
    // `burst` counts frames, hence the doubling for interleaved samples.
    std::copy(tone.begin(), tone.end(), pcm.begin() + static_cast<long>(burst * 2));
    std::vector<unsigned char> out(max_output);
    std::vector<std::string> frames;
    std::vector<long long> positions;
    for (size_t at = 0; at + input_samples <= pcm.size(); at += input_samples) {
      const int n = encoder.Encode(reinterpret_cast<int*>(pcm.data() + at),
                                   static_cast<unsigned>(input_samples), out.data(),
                                   static_cast<unsigned>(out.size()));
      ASSERT_GE(n, 0);
      if (n == 0) continue;
      frames.emplace_back(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
      // Must be read before the next Encode, which may put out another frame.
      positions.push_back(encoder.LastFramePosition());
    }
    ASSERT_GT(frames.size(), 10u);
    for (size_t i = 1; i < positions.size(); ++i) EXPECT_EQ(positions[i], positions[0] + 1024 * static_cast<long long>(i));
    EXPECT_LT(positions[0], 0) << "the first frame holds the encoder's priming";
    // Were the first position -1024, a burst heard at decoded frame 11024 would belong to input
    // frame 10000.
    const long long heard = FirstLoud(DecodeAdts(WrapAdts(frames, 44100, 2)), 3000) + positions[0];
    EXPECT_NEAR(static_cast<double>(heard), static_cast<double>(burst), 64);
  }
}

TEST(VoxaAudioEncoderTest, RefusesWhatItCannotEncode) {
  unsigned long input_samples = 0;
  unsigned long max_output = 0;
  struct InitCase {
    const char* name;
    unsigned long rate;
    unsigned channels;
    int type;
  };
  for (const InitCase& c : std::vector<InitCase>{{"pcm type 2", 44100, 2, 2},
                                                 {"no channels", 44100, 0, 1},
                                                 {"rate 0", 0, 2, 1}}) {
    SCOPED_TRACE(c.name);
    AudioEncoder encoder;
    EXPECT_FALSE(encoder.Init(c.rate, c.channels, static_cast<AACEncPcmType>(c.type),
                              &input_samples, &max_output));
  }

  std::vector<int16_t> pcm(4096);
  std::vector<unsigned char> out(8192);
  AudioEncoder closed;
  EXPECT_EQ(closed.Encode(reinterpret_cast<int*>(pcm.data()), 2048, out.data(), 8192), -1);

  AudioEncoder encoder;
  ASSERT_TRUE(encoder.Init(44100, 2, PcmS16Interleaved, &input_samples, &max_output));
  // One sample short and a double block are both refused; the buffer holds 4096 samples, so either
  // count stays inside it.
  EXPECT_EQ(encoder.Encode(reinterpret_cast<int*>(pcm.data()), 2047, out.data(), 8192), -1);
  EXPECT_EQ(encoder.Encode(reinterpret_cast<int*>(pcm.data()), 4096, out.data(), 8192), -1);
  // A frame that does not fit is refused rather than written past the buffer.
  const std::vector<int16_t> loud = StereoSine(44100, 5000, 7000, 30000);
  int result = 0;
  // The first calls may return 0 because no frame is ready, whatever the buffer size, so the loop
  // feeds on until a frame meets the 4-byte buffer.
  for (size_t at = 0; at + 2048 <= loud.size() && result == 0; at += 2048) {
    result = encoder.Encode(reinterpret_cast<int*>(const_cast<int16_t*>(loud.data() + at)), 2048,
                            out.data(), 4);
  }
  EXPECT_EQ(result, -1);
}

}  // namespace
}  // namespace voxa::audio_encoder
