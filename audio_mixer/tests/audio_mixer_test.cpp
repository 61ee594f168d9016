#include "audio_mixer/audio_mixer.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "audio_mixer/voxa_audio_mixer.h"
#include "audio_mixer_impl/mixer_clock.h"

namespace voxa::audio_mixer {
namespace {

uint32_t g_now = 0;
uint32_t FakeNow() { return g_now; }

struct LogRecord {
  std::string file;
  std::string function;
  int level;
  std::string text;
};
std::vector<LogRecord> g_log;
void CaptureLog(const char* file, int, const char* function, int level, const char* text) {
  g_log.push_back({file, function, level, text});
}

std::string Gbk(const std::string& utf8) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  std::string out(utf8.size() * 2, '\0');
  char* in_ptr = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size();
  char* out_ptr = &out[0];
  size_t out_left = out.size();
  EXPECT_NE(iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left), static_cast<size_t>(-1));
  iconv_close(cd);
  out.resize(out.size() - out_left);
  return out;
}

using Samples = std::vector<int16_t>;

Samples Stereo(size_t frames, int16_t value) { return Samples(frames * 2, value); }

constexpr MixConfiguration PassAsIs(float volume1 = 0, float volume2 = 0) {
  return {44100, 2, 2, volume1, 44100, 2, 2, volume2};
}

const unsigned char* BytesOf(const void* p) { return static_cast<const unsigned char*>(p); }

// Every test runs on a clock it moves by hand and records every log line.
class AudioMixerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 100000;
    previous_clock_ = SetMixerTickFunction(FakeNow);
    SetVoxaAudioMixerLogCallback(CaptureLog);
    g_log.clear();
  }
  void TearDown() override {
    SetVoxaAudioMixerLogCallback(nullptr);
    SetMixerTickFunction(previous_clock_);
  }

  static void Push1(PCMMixer& m, const Samples& s) {
    m.PushInput1Data(BytesOf(s.data()), static_cast<uint32_t>(s.size() * 2));
  }
  static void Push2(PCMMixer& m, const Samples& s) {
    m.PushInput2Data(BytesOf(s.data()), static_cast<uint32_t>(s.size() * 2));
  }
  // The next block, or nothing when GetMixData has none.
  static Samples Get(PCMMixer& m) {
    unsigned char* data = nullptr;
    uint32_t len = 0;
    if (!m.GetMixData(data, len)) return {};
    EXPECT_EQ(len % 4, 0u);
    Samples out(len / 2);
    std::memcpy(out.data(), data, len);
    return out;
  }
  // Mixes one stereo frame of each input with the given levels.
  Samples MixOne(int16_t a, int16_t b) {
    Push1(mixer_, Stereo(1, a));
    Push2(mixer_, Stereo(1, b));
    return Get(mixer_);
  }

  PCMMixer mixer_;
  TickFunction previous_clock_ = nullptr;
};

TEST_F(AudioMixerTest, TryInitReportsWhatItSetUp) {
  struct Step {
    const char* name;
    MixConfiguration config;
    InitResult expected;
    std::vector<LogRecord> lines;  // texts in UTF-8; the sink receives them in GBK
  };
  const std::string kTry = "voxa::audio_mixer::PCMMixer::TryInit";
  const std::vector<Step> steps = {
      {"first call", PassAsIs(), InitResult::Changed,
       {{"audio_mixer", kTry, 1, "成功改变输入PCM1参数为:44100 Hz 2 Channels 2 format"},
        {"audio_mixer", kTry, 1, "成功改变输入PCM2参数为:44100 Hz 2 Channels 2 format "}}},
      {"same again", PassAsIs(), InitResult::Unchanged, {}},
      {"volumes only", PassAsIs(-8, 6), InitResult::Unchanged, {}},
      {"input 1 converts", {48000, 1, 2, 0, 44100, 2, 2, 0}, InitResult::Changed,
       {{"audio_mixer", kTry, 1, "成功改变输入PCM1参数为:48000 Hz 1 Channels 2 format"}}},
      {"input 1 fails", {48000, 1, 3, 0, 22050, 1, 2, 0}, InitResult::Failed,
       {{"audio_mixer_impl", "PCMMixerImpl::InitInput1Filter", 2, ""},
        {"audio_mixer", kTry, 3, "改变输入PCM1参数失败，目标参数为:48000 Hz 1 Channels 3 format "}}},
      {"input 1 back, input 2 fails", {44100, 2, 2, 0, 44100, 2, 5, 0}, InitResult::Failed,
       {{"audio_mixer", kTry, 1, "成功改变输入PCM1参数为:44100 Hz 2 Channels 2 format"},
        {"audio_mixer_impl", "PCMMixerImpl::InitInput2Filter", 2, ""},
        {"audio_mixer", kTry, 3, "改变输入PCM2参数失败，目标参数为:44100 Hz 2 Channels 5 format "}}},
      // Input 1's set-up of the failed call stays in force.
      {"both as before", PassAsIs(), InitResult::Unchanged, {}},
      {"input 2 converts", {44100, 2, 2, 0, 48000, 2, 8, 0}, InitResult::Changed,
       {{"audio_mixer", kTry, 1, "成功改变输入PCM2参数为:48000 Hz 2 Channels 8 format "}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    g_log.clear();
    EXPECT_EQ(mixer_.TryInit(step.config), step.expected);
    ASSERT_EQ(g_log.size(), step.lines.size());
    for (size_t i = 0; i < g_log.size(); ++i) {
      EXPECT_EQ(g_log[i].file, step.lines[i].file);
      EXPECT_EQ(g_log[i].function, step.lines[i].function);
      EXPECT_EQ(g_log[i].level, step.lines[i].level);
      EXPECT_EQ(g_log[i].text, Gbk(step.lines[i].text));
    }
  }
}

TEST_F(AudioMixerTest, FailedSetUpLeavesVolumesAndConverterInPlace) {
  ASSERT_EQ(mixer_.TryInit(PassAsIs()), InitResult::Changed);
  EXPECT_EQ(mixer_.TryInit({44100, 2, 7, -8, 44100, 2, 2, -8}), InitResult::Failed);
  EXPECT_EQ(MixOne(10000, 10000), Stereo(1, 10000));
  EXPECT_EQ(mixer_.TryInit({44100, 2, 2, -8, 44100, 9, 2, -8}), InitResult::Failed);
  EXPECT_EQ(MixOne(10000, 10000), Stereo(1, 10000));

  // A converting input keeps its converter when a new form cannot be set up, so returning to
  // the applied form (reported unchanged) still converts.
  const MixConfiguration mono48k = {48000, 1, 2, 0, 44100, 2, 2, 0};
  ASSERT_EQ(mixer_.TryInit(mono48k), InitResult::Changed);
  EXPECT_EQ(mixer_.TryInit({48000, 1, 3, 0, 44100, 2, 2, 0}), InitResult::Failed);
  EXPECT_EQ(mixer_.TryInit(mono48k), InitResult::Unchanged);
  g_log.clear();
  Push1(mixer_, Samples(4800, 1000));
  Push2(mixer_, Stereo(4410, 1000));
  EXPECT_FALSE(Get(mixer_).empty());
  EXPECT_TRUE(g_log.empty()) << g_log.front().text;
}

// An input whose very first set-up failed has no converted form: its bytes must not enter the
// mix as if they were 44100 Hz stereo 16-bit.
TEST_F(AudioMixerTest, AnInputNeverSetUpRefusesItsPushes) {
  ASSERT_EQ(mixer_.TryInit({48000, 1, 3, 0, 44100, 2, 2, 0}), InitResult::Failed);
  g_log.clear();
  Push1(mixer_, Samples(480, 1000));
  ASSERT_EQ(g_log.size(), 1u);
  EXPECT_EQ(g_log[0].text, "DoResample failed");
  Push2(mixer_, Stereo(441, 1000));
  EXPECT_TRUE(Get(mixer_).empty());  // input 2 waits: input 1 added nothing

  // Once set up, the input takes pushes again.
  ASSERT_EQ(mixer_.TryInit({48000, 1, 2, 0, 44100, 2, 2, 0}), InitResult::Changed);
  g_log.clear();
  Push1(mixer_, Samples(4800, 1000));
  EXPECT_TRUE(g_log.empty());
  EXPECT_FALSE(Get(mixer_).empty());
}

TEST_F(AudioMixerTest, ScalesByVolumeAndClamps) {
  struct Case {
    float volume_db;
    int16_t in;
    int16_t out;
  };
  const Case cases[] = {
      {-8, 10000, 3981}, {-8, -20000, -7962}, {6, 20000, 32767},   {6, -20000, -32768},
      {0, 12345, 12345}, {0, -32768, -32768}, {0, 32767, 32767},   {-6, 1, 0},
      {-6, -3, -1},      {20, 3276, 32760},   {20, 3277, 32767},   {-200, -32768, 0},
  };
  ASSERT_EQ(mixer_.TryInit(PassAsIs()), InitResult::Changed);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.volume_db << " dB, " << c.in);
    mixer_.TryInit(PassAsIs(c.volume_db, c.volume_db));
    EXPECT_EQ(MixOne(c.in, c.in), Stereo(1, c.out));  // the average of equals is their value
  }
}

TEST_F(AudioMixerTest, NewVolumesActFromTheNextPush) {
  ASSERT_EQ(mixer_.TryInit(PassAsIs()), InitResult::Changed);
  Push1(mixer_, Stereo(1, 10000));
  EXPECT_EQ(mixer_.TryInit(PassAsIs(-8, -8)), InitResult::Unchanged);
  Push1(mixer_, Stereo(1, 10000));
  Push2(mixer_, Stereo(2, 10000));
  const Samples expected = {(10000 + 3981) / 2, (10000 + 3981) / 2, 3981, 3981};
  EXPECT_EQ(Get(mixer_), expected);
}

TEST_F(AudioMixerTest, AveragesTruncatingTowardZero) {
  struct Case {
    int16_t a, b, out;
  };
  const Case cases[] = {{3, 0, 1},           {-3, 0, -1},          {32767, 32767, 32767},
                        {-32768, -32768, -32768}, {-32768, 32767, 0}, {1, -2, 0}, {0, 0, 0}};
  ASSERT_EQ(mixer_.TryInit(PassAsIs()), InitResult::Changed);
  for (const Case& c : cases) {
    EXPECT_EQ(MixOne(c.a, c.b), Stereo(1, c.out)) << c.a << " + " << c.b;
  }
}

TEST_F(AudioMixerTest, MixesTheShorterLengthAndKeepsTheSurplus) {
  ASSERT_EQ(mixer_.TryInit(PassAsIs()), InitResult::Changed);
  Push1(mixer_, {100, 100, 200, 200});
  Push2(mixer_, {10, 10, 20, 20, 30, 30, 40, 40});
  EXPECT_EQ(Get(mixer_), Samples({55, 55, 110, 110}));
  Push1(mixer_, {300, 300, 400, 400, 500, 500});
  EXPECT_EQ(Get(mixer_), Samples({165, 165, 220, 220}));
  Push2(mixer_, {60, 60});
  EXPECT_EQ(Get(mixer_), Samples({280, 280}));

  unsigned char marker = 0;
  unsigned char* data = &marker;
  uint32_t len = 77;
  EXPECT_FALSE(mixer_.GetMixData(data, len));  // both empty
  EXPECT_EQ(data, &marker);
  EXPECT_EQ(len, 77u);
}

TEST_F(AudioMixerTest, MixesAtMostOneMebibyteACall) {
  ASSERT_EQ(mixer_.TryInit(PassAsIs()), InitResult::Changed);
  const Samples big((1048576 + 400) / 2, 9);
  Push1(mixer_, big);
  Push2(mixer_, big);
  EXPECT_EQ(Get(mixer_).size() * 2, 1048576u);
  EXPECT_EQ(Get(mixer_), Samples(200, 9));
}

TEST_F(AudioMixerTest, PassesOneInputAloneAfterSilenceOrPileUp) {
  struct Case {
    const char* name;
    bool input1_waits;         // else input 2 waits and input 1 is the silent one
    bool silent_pushed;        // the silent input pushed once, at the start
    uint32_t waiting_bytes;
    std::vector<std::pair<uint32_t, uint32_t>> gets;  // ms after the start, bytes expected (0: false)
  };
  const std::vector<Case> cases = {
      {"input 2 after 1000 ms", false, true, 4000, {{0, 0}, {1000, 0}, {1001, 4000}, {1002, 0}}},
      {"input 1 after 1000 ms", true, true, 4000, {{999, 0}, {1000, 0}, {1001, 4000}}},
      // A silent input that never pushed is timed from the first call that found it empty.
      {"never pushed", false, false, 4000, {{500, 0}, {1500, 0}, {1501, 4000}}},
      {"piled up", false, true, 163840, {{0, 163840}}},
      {"just below the pile", true, true, 163836, {{0, 0}, {1000, 0}, {1001, 163836}}},
      {"at most 1 MiB a call", false, true, 1048576 + 4000, {{0, 1048576}, {1, 0}, {1001, 4000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PCMMixer mixer;
    ASSERT_EQ(mixer.TryInit(PassAsIs()), InitResult::Changed);
    const uint32_t start = g_now;
    const Samples waiting(c.waiting_bytes / 2, 7);
    if (c.silent_pushed) {
      c.input1_waits ? Push2(mixer, {}) : Push1(mixer, {});
    }
    c.input1_waits ? Push1(mixer, waiting) : Push2(mixer, waiting);
    g_log.clear();
    for (const auto& [at, bytes] : c.gets) {
      g_now = start + at;
      EXPECT_EQ(Get(mixer).size() * 2, bytes) << "at " << at << " ms";
    }
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_EQ(g_log[0].function, "PCMMixerImpl::GetMixData");
    EXPECT_EQ(g_log[0].text, c.input1_waits ? "pcmInput2Tick timeout, using pcm1 data"
                                            : "pcmInput1Tick timeout, using pcm2 data");
  }
}

TEST_F(AudioMixerTest, LogsPassingAloneOncePerRun) {
  ASSERT_EQ(mixer_.TryInit(PassAsIs()), InitResult::Changed);
  Push1(mixer_, {});
  const Samples piled(163840 / 2, 1);
  struct Step {
    uint32_t advance_ms;
    size_t lines_after;
  };
  // A run every 100 ms for 5 s logs once; a pause of exactly 3000 ms does not end the run,
  // one of 3001 ms does.
  std::vector<Step> steps(50, {100, 1});
  steps.push_back({3000, 1});
  steps.push_back({3001, 2});
  steps.push_back({10, 2});
  g_log.clear();
  for (const Step& step : steps) {
    g_now += step.advance_ms;
    Push2(mixer_, piled);
    ASSERT_EQ(Get(mixer_).size() * 2, piled.size() * 2);
    EXPECT_EQ(g_log.size(), step.lines_after);
  }
}

TEST_F(AudioMixerTest, EachMixerKeepsItsOwnPassAloneRecord) {
  PCMMixer other;
  for (PCMMixer* m : {&mixer_, &other}) {
    ASSERT_EQ(m->TryInit(PassAsIs()), InitResult::Changed);
    Push2(*m, Samples(163840 / 2, 1));
  }
  g_log.clear();
  EXPECT_FALSE(Get(mixer_).empty());
  EXPECT_FALSE(Get(other).empty());
  EXPECT_EQ(g_log.size(), 2u);  // one mixer's run does not silence the other's line
}

TEST_F(AudioMixerTest, SurvivesTheTickCountWrap) {
  ASSERT_EQ(mixer_.TryInit(PassAsIs()), InitResult::Changed);
  g_now = 0xFFFFFF00u;
  Push1(mixer_, Stereo(1, 1));
  Push2(mixer_, Stereo(2, 1));
  EXPECT_EQ(Get(mixer_).size(), 2u);
  // The silence is timed afresh after the count wrapped below the last push.
  for (uint32_t now : {0x100u, 0x100u + 1000u}) {
    g_now = now;
    EXPECT_TRUE(Get(mixer_).empty()) << now;
  }
  g_now = 0x100u + 1001u;
  EXPECT_EQ(Get(mixer_).size(), 2u);

  // A run of pass-throughs across the wrap is one run: a single line.
  g_log.clear();
  Push1(mixer_, {});
  for (uint32_t now : {0xFFFFF000u, 0xFFFFF800u, 0x200u, 0x600u}) {
    g_now = now;
    Push2(mixer_, Samples(163840 / 2, 1));
    EXPECT_FALSE(Get(mixer_).empty());
  }
  EXPECT_EQ(g_log.size(), 1u);
}

// Two devices never share a clock: 44100 Hz against 44144 Hz (0.1 % apart) for half an hour,
// in 100 ms passes as the encoder pushes them. The faster input's lead stays bounded, so the
// delay it adds stays below the pass-alone threshold instead of growing all broadcast long.
TEST_F(AudioMixerTest, BoundsTheLeadOfTheFasterInput) {
  ASSERT_EQ(mixer_.TryInit(PassAsIs()), InitResult::Changed);
  constexpr int kPasses = 30 * 60 * 10;
  const Samples slow(4410 * 2, 1000);
  uint64_t mixed_bytes = 0;
  for (int pass = 1; pass <= kPasses; ++pass) {
    g_now += 100;
    const uint64_t fast_frames = uint64_t{44144} * pass / 10 - uint64_t{44144} * (pass - 1) / 10;
    Push1(mixer_, slow);
    Push2(mixer_, Stereo(fast_frames, 3000));
    const Samples out = Get(mixer_);
    ASSERT_EQ(out.size(), slow.size()) << "pass " << pass;
    mixed_bytes += out.size() * 2;
  }
  EXPECT_EQ(mixed_bytes, uint64_t{kPasses} * slow.size() * 2);  // nothing of the slower lost
  g_now += 1001;
  const Samples waiting = Get(mixer_);
  EXPECT_GT(waiting.size() * 2, 160000u);   // the lead has reached its bound...
  EXPECT_LE(waiting.size() * 2, 163840u);   // ...about 0.93 s, and no more
  EXPECT_TRUE(Get(mixer_).empty());
}

// A push of a length that is no whole number of frames must not shift the samples after it.
TEST_F(AudioMixerTest, KeepsFramesWholeAcrossOddPushes) {
  ASSERT_EQ(mixer_.TryInit(PassAsIs(-8, -8)), InitResult::Changed);
  Samples ramp(2 * 400);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i * 37 - 9000);
  const unsigned char* bytes = BytesOf(ramp.data());
  const uint32_t total = static_cast<uint32_t>(ramp.size() * 2);
  const uint32_t pieces[] = {1, 3, 5, 2, 7, 6, 11};
  uint32_t at = 0;
  for (size_t i = 0; at < total; ++i) {
    const uint32_t n = std::min(pieces[i % 7], total - at);
    mixer_.PushInput1Data(bytes + at, n);
    at += n;
  }
  Push2(mixer_, ramp);
  const Samples out = Get(mixer_);
  ASSERT_EQ(out.size(), ramp.size());
  for (size_t i = 0; i < ramp.size(); ++i) {
    ASSERT_EQ(out[i], static_cast<int16_t>(ramp[i] * 0.39810717f)) << "sample " << i;
  }
}

TEST_F(AudioMixerTest, ConvertsMono48kAnd32BitInputs) {
  const MixConfiguration config = {48000, 1, 2, 0, 48000, 2, 8, 0};
  ASSERT_EQ(mixer_.TryInit(config), InitResult::Changed);
  const Samples mic(480, 8000);                            // 10 ms mono 16-bit
  const std::vector<int32_t> system(960, 0x40000000);      // 10 ms stereo 32-bit: 16384
  Samples out;
  for (int pass = 0; pass < 100; ++pass) {
    Push1(mixer_, mic);
    mixer_.PushInput2Data(BytesOf(system.data()), static_cast<uint32_t>(system.size() * 4));
    const Samples block = Get(mixer_);
    out.insert(out.end(), block.begin(), block.end());
  }
  EXPECT_NEAR(static_cast<double>(out.size()), 2 * 44100.0, 2 * 100.0);
  for (size_t i = out.size() / 4; i < out.size(); ++i) {
    ASSERT_NEAR(out[i], (8000 + 16384) / 2, 8) << "sample " << i;
  }
}

TEST_F(AudioMixerTest, DropsAPushTheConverterRefuses) {
  ASSERT_EQ(mixer_.TryInit({48000, 1, 2, 0, 44100, 2, 2, 0}), InitResult::Changed);
  g_now = 200000;
  Push1(mixer_, Samples(480, 1));
  Push2(mixer_, Stereo(441, 1));
  EXPECT_FALSE(Get(mixer_).empty());
  g_log.clear();
  g_now += 900;
  mixer_.PushInput1Data(nullptr, 960);  // refused, yet a sign of life
  ASSERT_EQ(g_log.size(), 1u);
  EXPECT_EQ(g_log[0].level, 2);
  EXPECT_EQ(g_log[0].function, "PCMMixerImpl::DoFilter");
  EXPECT_EQ(g_log[0].text, "DoResample failed");
  Push2(mixer_, Stereo(441, 1));
  g_now += 1000;
  EXPECT_TRUE(Get(mixer_).empty());
  g_now += 1;
  EXPECT_FALSE(Get(mixer_).empty());
}

TEST_F(AudioMixerTest, IgnoresUseBeforeTryInit) {
  Push1(mixer_, Stereo(100000, 5));
  Push2(mixer_, Stereo(100000, 5));
  g_now += 5000;
  EXPECT_TRUE(Get(mixer_).empty());
}

TEST_F(AudioMixerTest, InstallingTheSinkWritesOneLine) {
  g_log.clear();
  SetVoxaAudioMixerLogCallback(CaptureLog);
  ASSERT_EQ(g_log.size(), 1u);
  EXPECT_EQ(g_log[0].file, "voxa_audio_mixer");
  EXPECT_EQ(g_log[0].function, "voxa::SetVoxaAudioMixerLogCallback");
  EXPECT_EQ(g_log[0].level, 1);
  EXPECT_EQ(g_log[0].text, "SetVoxaAudioMixerLogCallback");
  SetVoxaAudioMixerLogCallback(nullptr);
  ASSERT_EQ(mixer_.TryInit(PassAsIs()), InitResult::Changed);
  EXPECT_EQ(g_log.size(), 1u);
}

}  // namespace
}  // namespace voxa::audio_mixer
