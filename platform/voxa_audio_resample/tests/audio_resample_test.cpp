/*
 * Pushes constant levels, ramps and tones through the converter and checks what comes out as
 * 16-bit stereo at 44100 Hz. Small helpers turn typed samples into bytes, run one conversion and
 * copy the result out, since the converter reuses its output buffer. The tests cover level, pitch,
 * alignment across odd-sized pushes, reopening, refusals and the variable output rate. Rate
 * corrections may be set before or after opening, and that order decides whether the sound has a
 * seam.
 */
#include "voxa_audio_resample/audio_resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace voxa::audio_resample {
namespace {

// Only the input side varies; the output is fixed at two channels, 44100 Hz, format code 2 (signed
// 16-bit).
constexpr ResampleCfg To44100Stereo16(uint32_t channels, uint32_t rate, uint32_t format) {
  return {channels, rate, format, 2, 44100, 2, 1};
}

template <typename T>
std::vector<uint8_t> Bytes(const std::vector<T>& samples) {
  std::vector<uint8_t> bytes(samples.size() * sizeof(T));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// `len` is in bytes. The samples are copied because the converter's buffer is valid only until its
// next call.
std::vector<int16_t> Samples16(const unsigned char* data, unsigned int len) {
  return std::vector<int16_t>(reinterpret_cast<const int16_t*>(data),
                              reinterpret_cast<const int16_t*>(data) + len / 2);
}

// Flushing by default brings out the samples the filter still holds; tests that go on with the
// same stream pass false. A failed conversion is recorded and yields an empty vector.
std::vector<int16_t> Convert(AudioResample& resample, const std::vector<uint8_t>& in,
                             bool flush = true) {
  unsigned char* out = nullptr;
  unsigned int out_len = 0;
  EXPECT_TRUE(resample.DoResample(in.data(), static_cast<unsigned>(in.size()), out, out_len, flush));
  return Samples16(out, out_len);
}

TEST(VoxaAudioResampleTest, ConvertsEachFormToStereo16At44100) {
  struct Case {
    const char* name;
    ResampleCfg cfg;
    std::vector<uint8_t> one_second;  // a constant level
    int16_t expected;
  };
  // Expected values are the same share of full scale in 16 bits: 0x40000000 / 65536 = 16384, and
  // the unsigned 8-bit 192 lies 64 above its midpoint 128, giving 64 * 256 = 16384.
  const std::vector<Case> cases = {
      {"48000 mono 16-bit", To44100Stereo16(1, 48000, 2), Bytes(std::vector<int16_t>(48000, 1000)),
       1000},
      {"44100 stereo 32-bit", To44100Stereo16(2, 44100, 8),
       Bytes(std::vector<int32_t>(88200, 0x40000000)), 16384},
      {"32000 stereo 32-bit", To44100Stereo16(2, 32000, 8),
       Bytes(std::vector<int32_t>(64000, -0x40000000)), -16384},
      {"22050 mono 8-bit", To44100Stereo16(1, 22050, 1), std::vector<uint8_t>(22050, 192), 16384},
      {"44100 stereo 16-bit", To44100Stereo16(2, 44100, 2),
       Bytes(std::vector<int16_t>(88200, -7)), -7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioResample resample;
    ASSERT_TRUE(resample.OpenResample(c.cfg));
    const std::vector<int16_t> out = Convert(resample, c.one_second);
    // The length may differ by 64 frames, which is 128 interleaved samples.
    EXPECT_NEAR(static_cast<double>(out.size()), 2 * 44100.0, 2 * 64.0);
    // Away from the filter's edges a constant level comes out on both channels, within the
    // filter's ripple.
    for (size_t i = out.size() / 4; i < out.size() * 3 / 4; ++i) {
      ASSERT_NEAR(out[i], c.expected, 8) << "sample " << i;
    }
  }
}

TEST(VoxaAudioResampleTest, KeepsPitchAcrossRates) {
  AudioResample resample;
  ASSERT_TRUE(resample.OpenResample(To44100Stereo16(1, 48000, 2)));
  std::vector<int16_t> tone(48000);
  for (size_t i = 0; i < tone.size(); ++i) {
    tone[i] = static_cast<int16_t>(10000 * std::sin(2 * M_PI * 1000.0 * i / 48000.0));
  }
  const std::vector<int16_t> out = Convert(resample, Bytes(tone));
  int crossings = 0;
  // Steps by two to look at the left channel alone.
  for (size_t i = 2; i < out.size(); i += 2) {
    if ((out[i - 2] < 0) != (out[i] < 0)) ++crossings;
  }
  EXPECT_NEAR(crossings, 2000, 4);  // 1 kHz: two crossings a period
}

TEST(VoxaAudioResampleTest, PartialFramesKeepAlignment) {
  std::vector<int32_t> samples(2 * 4410);
  // Neighbouring samples differ by 3 after reduction to 16 bits, so a slip in alignment shows. The
  // largest, 8819 * 196608, still fits an int32_t.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int32_t>(i * 65536 * 3);
  const std::vector<uint8_t> in = Bytes(samples);

  AudioResample whole;
  ASSERT_TRUE(whole.OpenResample(To44100Stereo16(2, 48000, 8)));
  // Neither converter is flushed, because the padding of a flush would alter the end of the
  // stream.
  const std::vector<int16_t> expected = Convert(whole, in, false);

  AudioResample pieces;
  ASSERT_TRUE(pieces.OpenResample(To44100Stereo16(2, 48000, 8)));
  std::vector<int16_t> got;
  // A frame is 8 bytes here. The first push is held whole, the 7 bytes after it complete a frame,
  // and 3 + 13 make two. One round is 1050 bytes, which leaves 2 over, so the next round starts at
  // another offset.
  const size_t chunks[] = {1, 7, 3, 13, 1021, 5};
  size_t at = 0;
  for (size_t i = 0; at < in.size(); ++i) {
    const size_t n = std::min(chunks[i % 6], in.size() - at);
    unsigned char* out = nullptr;
    unsigned int out_len = 0;
    ASSERT_TRUE(pieces.DoResample(in.data() + at, static_cast<unsigned>(n), out, out_len, false));
    const std::vector<int16_t> part = Samples16(out, out_len);
    got.insert(got.end(), part.begin(), part.end());
    at += n;
  }
  EXPECT_EQ(got, expected);
}

TEST(VoxaAudioResampleTest, ReopensWithAnotherForm) {
  AudioResample resample;
  ASSERT_TRUE(resample.OpenResample(To44100Stereo16(1, 44100, 2)));
  // Equal rates without a correction need no filter, so 441 mono frames give exactly 441 stereo
  // frames.
  EXPECT_EQ(Convert(resample, Bytes(std::vector<int16_t>(441, 300))).size(), 882u);
  ASSERT_TRUE(resample.OpenResample(To44100Stereo16(2, 44100, 8)));
  const std::vector<int16_t> out = Convert(resample, Bytes(std::vector<int32_t>(882, 0x10000)));
  ASSERT_EQ(out.size(), 882u);
  // 0x10000 is 65536, one step of the 16-bit output.
  EXPECT_EQ(out[400], 1);
}

// The encoder keeps the form it last opened when a reopen fails and goes on converting with it.
TEST(VoxaAudioResampleTest, AFailedReopenKeepsTheFormInForce) {
  AudioResample resample;
  ASSERT_TRUE(resample.OpenResample(To44100Stereo16(2, 44100, 8)));
  // Format code 4 is unknown, so the call returns before the open context is touched.
  EXPECT_FALSE(resample.OpenResample(To44100Stereo16(2, 44100, 4)));
  const std::vector<int16_t> out = Convert(resample, Bytes(std::vector<int32_t>(882, 0x10000)));
  ASSERT_EQ(out.size(), 882u);
  EXPECT_EQ(out[400], 1);
}

TEST(VoxaAudioResampleTest, RefusesWhatItCannotConvert) {
  // Each entry breaks one rule: no channels, rate 0, unknown input codes 3 and 4, one channel over
  // the limit of 32, and an unknown output code 0.
  const ResampleCfg bad[] = {
      To44100Stereo16(0, 44100, 2), To44100Stereo16(2, 0, 2),   To44100Stereo16(2, 44100, 3),
      To44100Stereo16(2, 44100, 4), To44100Stereo16(33, 44100, 2), {2, 44100, 2, 2, 44100, 0, 1},
  };
  for (const ResampleCfg& cfg : bad) {
    AudioResample resample;
    EXPECT_FALSE(resample.OpenResample(cfg)) << cfg.inChannels << " " << cfg.inRate << " "
                                             << cfg.inFormat << " " << cfg.outFormat;
    unsigned char byte[4] = {};
    unsigned char* out = nullptr;
    // A marker value: a refused conversion must leave it as it is.
    unsigned int out_len = 7;
    EXPECT_FALSE(resample.DoResample(byte, 4, out, out_len, false));
    EXPECT_EQ(out_len, 7u);
  }
}

// Output sample frames per input second, measured from second 5 on so that the filter's delay,
// which the first outputs carry, does not count: 10 ms pushes, as a capture brings them.
double OutputPerInputSecond(AudioResample& resample, uint32_t channels, uint32_t rate,
                            uint32_t bytes_per_sample, int seconds = 25) {
  // Silence will do, since only the number of samples matters.
  const std::vector<uint8_t> chunk(rate / 100 * channels * bytes_per_sample, 0);
  int64_t counted = 0;
  for (int i = 0; i < seconds * 100; ++i) {
    unsigned char* out = nullptr;
    unsigned int out_len = 0;
    EXPECT_TRUE(resample.DoResample(chunk.data(), static_cast<unsigned>(chunk.size()), out, out_len,
                                    false));
    // An output frame is 4 bytes, two channels of 16 bits.
    if (i >= 500) counted += out_len / 4;
  }
  // `seconds` must be above 5. With 25, 20 s are counted, or 882000 nominal frames, so one frame
  // more or less is about 1.1 ppm and fits the tolerance of 2.
  return static_cast<double>(counted) / (seconds - 5);
}

TEST(VoxaAudioResampleTest, ARateCorrectionGivesSoManyMoreOrFewerSamples) {
  struct Case {
    const char* name;
    uint32_t channels, rate, format, bytes;
    double ppm;
  } cases[] = {
      {"44100 stereo 16-bit, 1000 ppm more", 2, 44100, 2, 2, 1000},
      {"44100 stereo 16-bit, 1000 ppm fewer", 2, 44100, 2, 2, -1000},
      {"44100 stereo 16-bit, 100 ppm more", 2, 44100, 2, 2, 100},
      {"44100 stereo 16-bit, none", 2, 44100, 2, 2, 0},
      {"48000 mono 16-bit, 3000 ppm fewer", 1, 48000, 2, 2, -3000},
      {"32000 stereo 32-bit, 250 ppm more", 2, 32000, 8, 4, 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioResample resample;
    // Set before opening, so the converter is built variable from its first sample.
    ASSERT_TRUE(resample.SetRateCorrection(c.ppm));
    ASSERT_TRUE(resample.OpenResample(To44100Stereo16(c.channels, c.rate, c.format)));
    const double measured = OutputPerInputSecond(resample, c.channels, c.rate, c.bytes);
    // An output of 44144.1 frames per second, for example, reads as 1000 ppm.
    EXPECT_NEAR((measured / 44100 - 1) * 1e6, c.ppm, 2);
  }
}

TEST(VoxaAudioResampleTest, ARateCorrectionHoldsAcrossReopeningsUntilSetAgain) {
  AudioResample resample;
  ASSERT_TRUE(resample.OpenResample(To44100Stereo16(2, 44100, 2)));
  // The converter was opened fixed, so this call rebuilds it as variable for the same form.
  ASSERT_TRUE(resample.SetRateCorrection(-500));
  EXPECT_NEAR((OutputPerInputSecond(resample, 2, 44100, 2) / 44100 - 1) * 1e6, -500, 2);
  // Opening a new form hands the stored correction to the new context.
  ASSERT_TRUE(resample.OpenResample(To44100Stereo16(1, 48000, 2)));
  EXPECT_NEAR((OutputPerInputSecond(resample, 1, 48000, 2) / 44100 - 1) * 1e6, -500, 2);
  // Refused: nothing changes.
  for (double bad : {20000.0, -10001.0, std::nan("")}) EXPECT_FALSE(resample.SetRateCorrection(bad));
  EXPECT_NEAR((OutputPerInputSecond(resample, 1, 48000, 2) / 44100 - 1) * 1e6, -500, 2);
  // Zero brings back the nominal rate, but the converter stays variable.
  ASSERT_TRUE(resample.SetRateCorrection(0));
  EXPECT_NEAR((OutputPerInputSecond(resample, 1, 48000, 2) / 44100 - 1) * 1e6, 0, 2);
}

// A tone through a converter whose correction changes every half second stays a tone: every
// output sample follows from the two before it as a sine's do (x[n] = 2 cos(w) x[n-1] - x[n-2]),
// within what rounding and the correction's own change of pitch make; a few samples lost or
// added at once would stand far out.
TEST(VoxaAudioResampleTest, ChangingTheCorrectionLeavesNoSeamWhenOpenedVariable) {
  struct Case {
    const char* name;
    bool variable_from_the_start;
    bool seam;
  } cases[] = {
      {"opened variable", true, false},
      {"made variable mid-stream", false, true},
  };
  constexpr double kW = 2 * M_PI * 1000.0 / 44100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioResample resample;
    if (c.variable_from_the_start) {
      ASSERT_TRUE(resample.SetRateCorrection(0));
    }
    ASSERT_TRUE(resample.OpenResample(To44100Stereo16(2, 44100, 2)));
    std::vector<int16_t> left;
    // One entry per 50 pushes of 10 ms. The first is never set in the loop; it stands for the rate
    // in force at the start.
    const double corrections[] = {0, 3000, -3000, 0};
    for (int i = 0; i < 200; ++i) {
      if (i % 50 == 0 && i > 0) {
        ASSERT_TRUE(resample.SetRateCorrection(corrections[i / 50]));
      }
      std::vector<int16_t> chunk(882);
      for (int j = 0; j < 441; ++j) {
        // The phase follows the absolute sample number, so the input tone runs on unbroken from
        // push to push.
        chunk[2 * j] = chunk[2 * j + 1] =
            static_cast<int16_t>(std::lround(10000 * std::sin(kW * (i * 441 + j))));
      }
      const std::vector<int16_t> out = Convert(resample, Bytes(chunk), false);
      for (size_t k = 0; k < out.size(); k += 2) left.push_back(out[k]);
    }
    double worst = 0;
    // Skips the first samples, where the filter is still filling.
    for (size_t n = 100; n < left.size(); ++n) {
      // For a pure sine this is zero. Rounding each of the three samples to the nearest integer
      // adds at most about 2.
      worst = std::max(worst, std::fabs(left[n] - 2 * std::cos(kW) * left[n - 1] + left[n - 2]));
    }
    if (c.seam) {
      // The converter made variable mid-stream must show its seam, which proves that the measure
      // can detect one.
      EXPECT_GT(worst, 50);
    } else {
      EXPECT_LT(worst, 20);
    }
  }
}

int g_lines = 0;
// Only errors (level 3) with a text are expected. The callback gets no context pointer, so it
// counts in a global.
void CountLine(const char*, int, const char*, int level, const char* text) {
  ++g_lines;
  EXPECT_EQ(level, 3);
  EXPECT_NE(std::strlen(text), 0u);
}

TEST(VoxaAudioResampleTest, ReportsARefusedFormToTheLogSink) {
  SetVoxaAudioResampleLogCallback(CountLine);
  AudioResample resample;
  EXPECT_FALSE(resample.OpenResample(To44100Stereo16(2, 44100, 5)));
  // The sink is process-wide, so it is removed before other tests can log into it.
  SetVoxaAudioResampleLogCallback(nullptr);
  // The refusal logs a single line and returns before libswresample is asked.
  EXPECT_EQ(g_lines, 1);
}

}  // namespace
}  // namespace voxa::audio_resample
