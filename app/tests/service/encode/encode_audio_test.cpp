// The audio encoder on the real bus with the real converters, mixer and AAC encoder, fed PCM the
// way the capture services publish it: levels, full queues, the source the switches choose, the
// frame rate and stamps of what comes out, jumps of the clock, and the rate reports; and its
// track's time line alone, for the figures of a single step.
#include "service/encode/encode_audio.h"

#include <gtest/gtest.h>

#include <future>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "bus/report_texts.h"
#include "platform/testing/aac_probe.h"
#include "service/encode/audio_timeline.h"
#include "service/pts_helper.h"
#include "tests/service/audio_test_support.h"
#include "tests/support/runtime_fixture.h"

namespace {

using namespace corvane_test;
using vorlan::testing::DecodeAdts;
using vorlan::testing::ToneAmplitude;
using vorlan::testing::WrapAdts;

constexpr size_t kAacFrameBytes = 4096;  // 1024 stereo 16-bit samples
constexpr size_t kSecondBytes = 44100 * 4;
constexpr double kFramesPerSecond = 44100 / 1024.0;

// The media clock as the encoder reads it, moved on at once by a jump: what it reads after the
// machine slept or the process was stopped, as neither the encode thread nor the captures ran.
class JumpingClock {
 public:
  uint32_t Now() const { return static_cast<uint32_t>(PTSHelper::Instance().GetPTS()) + jumped_.load(); }
  void Jump(uint32_t ms) { jumped_ += ms; }

 private:
  std::atomic<uint32_t> jumped_{0};
};

class EncodeAudioTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    aac_ = Record<decltype(MEDIA_AAC), std::shared_ptr<AudioFrame>>(MEDIA_AAC);
    events_ = RecordEvents();
    clock_ = std::make_shared<JumpingClock>();
    encoder_ = std::make_shared<EncodeAudio>([clock = clock_] { return clock->Now(); });
    encoder_->Init();
    if (LiveAtStart()) Bus::Publish(EVT_LIVE_STARTED, 1, nullptr);
  }
  // The encoder works only while a live runs: most cases are of a live taken at once.
  virtual bool LiveAtStart() const { return true; }
  void TearDown() override {
    encoder_->Shutdown();
    RuntimeTest::TearDown();
  }

  static void Switches(bool microphone, bool desktop) {
    Bus::Publish(CMD_MICROPHONE_ENABLE, microphone, nullptr);
    Bus::Publish(CMD_DESKTOP_ENABLE, desktop, nullptr);
  }

  std::vector<std::string> AacPayloads() {
    std::vector<std::string> payloads;
    for (const auto& f : aac_->Values()) payloads.push_back(*f->data);
    return payloads;
  }

  std::shared_ptr<JumpingClock> clock_;
  std::shared_ptr<EncodeAudio> encoder_;
  std::shared_ptr<Recorded<std::shared_ptr<AudioFrame>>> aac_;
  std::shared_ptr<Recorded<std::string>> events_;
};

TEST(EncodeAudioLevelTest, LevelOfAMicrophoneFrame) {
  auto constant16 = [](int16_t magnitude, size_t samples) {
    std::string bytes;
    for (size_t i = 0; i < samples; ++i) {
      const int16_t s = i % 2 ? magnitude : static_cast<int16_t>(-magnitude);
      bytes.append(reinterpret_cast<const char*>(&s), 2);
    }
    return bytes;
  };
  // Alternating signs, as a tone has: the level reads magnitudes.
  auto constant32 = [](int32_t magnitude, size_t samples) {
    std::string bytes;
    for (size_t i = 0; i < samples; ++i) {
      const int32_t s = i % 2 ? magnitude : -magnitude;
      bytes.append(reinterpret_cast<const char*>(&s), 4);
    }
    return bytes;
  };
  auto lowest32 = [](size_t samples) {
    std::string bytes;
    const int32_t s = INT32_MIN;
    for (size_t i = 0; i < samples; ++i) bytes.append(reinterpret_cast<const char*>(&s), 4);
    return bytes;
  };
  struct Case {
    const char* name;
    uint32_t format;
    std::string bytes;
    bool supported;
    double level;
  } cases[] = {
      {"16-bit 3277", 2, constant16(3277, 480), true, 50.0046},
      {"16-bit 6553", 2, constant16(6553, 480), true, 99.9939},
      {"16-bit 6554 is capped", 2, constant16(6554, 480), true, 100},
      {"16-bit silence", 2, constant16(0, 480), true, 0},
      {"16-bit odd trailing byte ignored", 2, constant16(3277, 480) + "x", true, 50.0046},
      // A tenth of full scale is 50, a fifth 100; 32-bit samples read as 16-bit ones would give
      // other figures.
      {"32-bit a tenth of full scale", 8, constant32(214748365, 100), true, 50.0},
      {"32-bit a fifth of full scale", 8, constant32(429496729, 100), true, 100.0},
      {"32-bit lowest value is capped", 8, lowest32(100), true, 100},
      {"32-bit silence", 8, constant32(0, 100), true, 0},
      {"32-bit partial trailing sample ignored", 8, constant32(214748365, 100) + "xyz", true, 50.0},
      {"empty frame is silent, not NaN", 2, "", true, 0},
      {"8-bit silence is 128", 1, std::string(100, '\x80'), true, 0},
      {"8-bit lowest", 1, std::string(100, '\0'), true, 100},
      {"8-bit 128+13", 1, std::string(100, static_cast<char>(141)), true, 500.0 * 13 / 127},
      {"unsupported code 4", 4, constant16(30000, 10), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double level = -1;
    EXPECT_EQ(EncodeAudio::MicLevel(*Pcm(c.bytes, c.format, 1, 48000), level), c.supported);
    EXPECT_NEAR(level, c.level, 0.00005);
  }
}

TEST_F(EncodeAudioTest, EveryMicrophoneFrameGetsALevelOnTheBus) {
  auto levels = Record<decltype(MEDIA_MIC_LEVEL), double>(MEDIA_MIC_LEVEL);
  Bus::Publish(MEDIA_MIC_PCM, Pcm(Sine16(480, 1, 48000, 300, 10000), 2, 1, 48000), nullptr);
  Bus::Publish(MEDIA_MIC_PCM, Pcm("", 2, 1, 48000), nullptr);
  Bus::Publish(MEDIA_MIC_PCM, Pcm("abcd", 4, 1, 48000), nullptr);
  ASSERT_TRUE(levels->WaitForCount(3));
  std::vector<double> values = levels->Values();
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values[0], 0);
  EXPECT_EQ(values[1], 0);
  EXPECT_NEAR(values[2], 97.1, 0.5);  // a sine: mean magnitude 2/pi of its amplitude
  EXPECT_TRUE(WaitFor([] { return LogText().find("no support bitsPerSample:4") != std::string::npos; }));
}

TEST_F(EncodeAudioTest, AFullQueueIsEmptiedAndTheFrameThatFoundItFullIsDropped) {
  struct Case {
    const char* name;
    bool microphone_on;  // the queue that is not read fills up
    void (*publish)(const std::shared_ptr<AudioFrame>&);
    const char* event;
    const char* line;
  } cases[] = {
      {"microphone (read only when the microphone is on)", false,
       [](const std::shared_ptr<AudioFrame>& f) { Bus::Publish(MEDIA_MIC_PCM, f, nullptr); },
       EventCode::kMicrophonePcmDequeueFull, "mic pcm cache is full, clear"},
      {"system sound (not read with the microphone alone)", true,
       [](const std::shared_ptr<AudioFrame>& f) { Bus::Publish(MEDIA_SYS_PCM, f, nullptr); },
       EventCode::kSystemPcmDequeueFull, "sys pcm cache is full, clear"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Switches(c.microphone_on, false);
    events_->Clear();
    const size_t lines = Occurrences(LogText(), c.line);
    auto frame = Pcm(Sine16(441, 2, 44100, 1000, 1000), 2, 2, 44100);
    auto publish = [&](int n) {
      for (int i = 0; i < n; ++i) c.publish(frame);
    };
    publish(128);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(CountOf(events_->Values(), c.event), 0u) << "128 frames fit";
    publish(1);  // the 129th empties the queue and is dropped
    ASSERT_TRUE(WaitFor([&] { return CountOf(events_->Values(), c.event) == 1; }));
    publish(128);  // a new queue, full again but not over
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(CountOf(events_->Values(), c.event), 1u);
    publish(1);
    ASSERT_TRUE(WaitFor([&] { return CountOf(events_->Values(), c.event) == 2; }));
    EXPECT_TRUE(WaitFor([&] { return Occurrences(LogText(), c.line) == lines + 2; }));
    // Drain what is left, so the next case starts from empty queues.
    Switches(!c.microphone_on, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

TEST_F(EncodeAudioTest, TheSwitchesChooseTheSource) {
  // Microphone: 300 Hz, mono 48000 Hz; system sound: 1000 Hz, stereo 44100 Hz, both at 10000.
  // Mixed, both are averaged and the system sound enters at -8 dB (0.398).
  struct Case {
    const char* name;
    bool microphone, desktop;
    double mic_tone, sys_tone;  // expected amplitudes in the decoded AAC
  } cases[] = {
      {"neither: system sound", false, false, 0, 10000},
      {"desktop only: system sound", false, true, 0, 10000},
      {"microphone only", true, false, 10000, 0},
      {"both: mixed", true, true, 5000, 10000 * 0.39810717 / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Switches(c.microphone, c.desktop);
    aac_->Clear();
    // One second of each source in 10 ms frames at the real pace (sound that comes faster than
    // time goes by is dropped), published as two capture threads would.
    auto next = std::chrono::steady_clock::now();
    for (size_t i = 0; i < 100; ++i) {
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
      Bus::Publish(MEDIA_MIC_PCM, Pcm(Sine16(480, 1, 48000, 300, 10000, i * 480), 2, 1, 48000),
                   nullptr);
      Bus::Publish(MEDIA_SYS_PCM, Pcm(Sine16(441, 2, 44100, 1000, 10000, i * 441), 2, 2, 44100),
                   nullptr);
    }
    ASSERT_TRUE(aac_->WaitForCount(40));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::vector<int16_t> pcm = DecodeAdts(WrapAdts(AacPayloads(), 44100, 2));
    ASSERT_GE(pcm.size(), 2 * 30000u);
    // Judge the middle, away from the encoder's priming and the converters' start.
    const size_t from = 8192;
    const size_t span = 16384;
    for (unsigned channel : {0u, 1u}) {
      EXPECT_NEAR(ToneAmplitude(pcm, from, span, channel, 300), c.mic_tone, 400 + c.mic_tone * 0.06);
      EXPECT_NEAR(ToneAmplitude(pcm, from, span, channel, 1000), c.sys_tone, 400 + c.sys_tone * 0.06);
    }
    // Leave no PCM of this case for the next.
    Switches(false, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Switches(true, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

TEST_F(EncodeAudioTest, LargeFragmentsAreEncodedWithoutFallingBehindAndStampedBySampleCount) {
  // 40 ms fragments bring 1.7 AAC frames each. Encoding one frame per fragment would leave the
  // rest waiting for ever, growing the delay by 17 ms a fragment. They come in bursts of four, as
  // from a capture thread that was held up, at the real pace on average.
  Switches(false, true);
  constexpr size_t kFragmentFrames = 1764;  // 40 ms at 44100 Hz
  constexpr size_t kFragments = 100;        // 4 s
  for (size_t i = 0; i < kFragments; ++i) {
    Bus::Publish(MEDIA_SYS_PCM,
                 Pcm(Sine16(kFragmentFrames, 2, 44100, 1000, 5000, i * kFragmentFrames), 2, 2, 44100),
                 nullptr);
    if (i % 4 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(160));
  }
  const size_t whole_frames = kFragments * kFragmentFrames * 4 / kAacFrameBytes;  // 172
  // All of it comes out, but for the encoder's priming: no sound is left waiting for more.
  ASSERT_TRUE(aac_->WaitForCount(whole_frames - 2, std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto frames = aac_->Values();
  // Silence follows the sound once it stops; the 4 s of sound hold no more frames than it fills.
  const size_t within = static_cast<size_t>(std::count_if(frames.begin(), frames.end(), [&](const auto& f) {
    return f->pts - frames.front()->pts < 4000;
  }));
  EXPECT_LE(within, whole_frames + 1);

  // Stamps step by 1024 samples (23.2 ms), however bursty the sound's arrival and the encode
  // thread's passes.
  for (size_t i = 1; i < frames.size(); ++i) {
    const uint32_t step = frames[i]->pts - frames[i - 1]->pts;
    EXPECT_TRUE(step == 23 || step == 24) << "frame " << i << ": step " << step;
  }
  const double stamped = frames.back()->pts - frames.front()->pts;
  EXPECT_NEAR(stamped, (frames.size() - 1) * 1024 * 1000.0 / 44100, 2);
}

// The index of the first frame stamped at or after `at`.
size_t FirstAt(const std::vector<std::shared_ptr<AudioFrame>>& frames, uint32_t at) {
  size_t i = 0;
  while (i < frames.size() && static_cast<int32_t>(frames[i]->pts - at) < 0) ++i;
  return i;
}

void ExpectFrameRate(const std::vector<std::shared_ptr<AudioFrame>>& frames) {
  for (size_t i = 1; i < frames.size(); ++i) {
    const uint32_t step = frames[i]->pts - frames[i - 1]->pts;
    ASSERT_TRUE(step == 23 || step == 24) << "frame " << i << ": step " << step;
  }
}

// Sound captured at a known time comes out stamped with that time: each AAC frame carries the
// capture time of its own first sample, the encoder's delay (2048 samples, 46 ms) taken off.
TEST_F(EncodeAudioTest, ABurstIsStampedWithItsCaptureTime) {
  Switches(false, true);
  // As in the program, the track has gone on with silence for a while when sound first comes.
  ASSERT_TRUE(aac_->WaitForCount(10, std::chrono::seconds(5)));
  constexpr size_t kFragment = 441;  // 10 ms, at the real pace
  constexpr size_t kBurstAt = 60;    // the fragment the burst begins with
  constexpr size_t kFragments = 120;
  const auto start = std::chrono::steady_clock::now();
  uint32_t first_arrival = 0;
  for (size_t i = 0; i < kFragments; ++i) {
    const std::string pcm = i >= kBurstAt && i < kBurstAt + 20
                                ? Sine16(kFragment, 2, 44100, 1000, 12000, i * kFragment)
                                : std::string(kFragment * 4, '\0');
    if (i == 0) first_arrival = clock_->Now();
    Bus::Publish(MEDIA_SYS_PCM, Pcm(pcm, 2, 2, 44100), nullptr);
    std::this_thread::sleep_until(start + (i + 1) * std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(aac_->WaitForCount(kFragments * kFragment / 1024, std::chrono::seconds(5)));
  std::vector<std::shared_ptr<AudioFrame>> frames = aac_->Values();
  // From the first frame of this sound on: silence may have been stamped before it came.
  const uint32_t sound_start = first_arrival - 10;
  frames.erase(frames.begin(), frames.begin() + static_cast<long>(FirstAt(frames, sound_start - 30)));
  std::vector<std::string> payloads;
  for (const auto& f : frames) payloads.push_back(*f->data);
  const std::vector<int16_t> pcm = DecodeAdts(WrapAdts(payloads, 44100, 2));
  size_t loud = 0;
  while (loud < pcm.size() && std::abs(pcm[loud]) < 3000) ++loud;
  ASSERT_LT(loud, pcm.size()) << "the burst is heard";
  const size_t frame = loud / 2 / 1024;
  ASSERT_LT(frame, frames.size());
  // Both from the first arrival, in ms: the clock may be near its origin.
  const double heard_at = static_cast<int32_t>(frames[frame]->pts - first_arrival) +
                          (loud / 2 % 1024) * 1000.0 / 44100;
  const double captured_at = kBurstAt * 10.0 - 10;
  // The encoder's delay left on would put it 46 ms late.
  EXPECT_NEAR(heard_at - captured_at, 0, 5) << "heard at " << heard_at << ", captured at "
                                            << captured_at;
}

// The encoder as the program starts it: no live yet.
class EncodeAudioAtRestTest : public EncodeAudioTest {
 protected:
  bool LiveAtStart() const override { return false; }

  // Sound comes all along, as the captures bring it whatever the live state.
  void Feed(size_t frames, int amplitude) {
    for (size_t i = 0; i < frames; ++i) {
      Bus::Publish(MEDIA_SYS_PCM, Pcm(Sine16(441, 2, 44100, 1000, amplitude, i * 441), 2, 2, 44100),
                   nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

// No AAC while no live runs: before the first start, after the front end's stop and after a live
// given up, until a start an output service took; a start asked for that none took wakes
// nothing, the RTP output's own stop (no result holder, after the notice that names its live)
// and a late end of an earlier live rest nothing. The microphone level goes on meanwhile, and the
// sound that comes while resting does not pile up.
TEST_F(EncodeAudioAtRestTest, TheEncoderRestsWheneverNoLiveRuns) {
  auto levels = Record<decltype(MEDIA_MIC_LEVEL), double>(MEDIA_MIC_LEVEL);
  const auto resting = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a frame on its way
    const size_t before = aac_->Count();
    Feed(20, 5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return aac_->Count() == before;
  };
  const auto encoding = [&] { return aac_->WaitForCount(aac_->Count() + 10, std::chrono::seconds(5)); };

  // More than a full queue of each source, for longer than the quiet limit.
  for (int i = 0; i < 150; ++i) {
    Bus::Publish(MEDIA_MIC_PCM, Pcm(Sine16(480, 1, 48000, 300, 10000, i * 480), 2, 1, 48000), nullptr);
    Bus::Publish(MEDIA_SYS_PCM, Pcm(Sine16(441, 2, 44100, 1000, 10000, i * 441), 2, 2, 44100), nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(resting()) << "encoding before the first start";
  EXPECT_TRUE(levels->WaitForCount(150)) << "the microphone level stops with the encoding";
  EXPECT_EQ(events_->Values(), std::vector<std::string>()) << "nothing piles up meanwhile";

  Bus::Publish(EVT_LIVE_STARTED, 1, nullptr);
  EXPECT_TRUE(encoding());
  Bus::Publish(CMD_STOP_LIVE, std::make_shared<bool>(true), nullptr);
  EXPECT_TRUE(resting()) << "encoding after the front end's stop";

  Bus::Publish(CMD_START_LIVE, std::make_shared<bool>(false), nullptr);
  Bus::Publish(CMD_START_LIVE, std::make_shared<bool>(true), nullptr);
  EXPECT_TRUE(resting()) << "woken by a start no output took";
  Bus::Publish(EVT_LIVE_STARTED, 2, nullptr);
  EXPECT_TRUE(encoding());
  Bus::Dispatch(EVT_LIVE_STOPPED, 2, nullptr);
  EXPECT_TRUE(resting()) << "encoding after a live given up";

  Bus::Publish(EVT_LIVE_STARTED, 3, nullptr);
  EXPECT_TRUE(encoding());
  Bus::Dispatch(CMD_STOP_LIVE, Bus::Empty{}, Bus::Empty{});
  EXPECT_TRUE(encoding()) << "rested by the RTP output's own stop";
  Bus::Publish(EVT_LIVE_STARTED, 4, nullptr);
  Bus::Dispatch(EVT_LIVE_STOPPED, 3, nullptr);
  EXPECT_TRUE(encoding()) << "rested by the late end of an earlier live";
  Bus::Dispatch(EVT_LIVE_STOPPED, 4, nullptr);
  EXPECT_TRUE(resting());
  EXPECT_EQ(events_->Values(), std::vector<std::string>());
}

// A live after a rest begins afresh: no frame stamped before its start (the encoder's delay from
// the live before, silence for the rest), and no sound that came before it; also when the next
// start follows the end at once, before the encode thread has looked.
TEST_F(EncodeAudioAtRestTest, ALiveAfterARestSendsNothingFromBeforeItsStart) {
  const auto stop = [](uint64_t) { Bus::Publish(CMD_STOP_LIVE, std::make_shared<bool>(true), nullptr); };
  const auto givenUp = [](uint64_t live) { Bus::Dispatch(EVT_LIVE_STOPPED, live, nullptr); };
  struct Case {
    const char* name;
    std::function<void(uint64_t live)> end;
    bool rest;  // loud sound comes between the end and the next start
  } cases[] = {
      {"front end's stop", stop, true},
      {"given up", givenUp, true},
      {"front end's stop, the next start at once", stop, false},
      {"given up, the next start at once", givenUp, false},
  };
  Switches(false, true);
  uint64_t live = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bus::Publish(EVT_LIVE_STARTED, ++live, nullptr);
    Feed(50, c.rest ? 3000 : 20000);
    c.end(live);
    // Loud sound while resting, for less than the encoder's longest fill of silence (a second).
    if (c.rest) Feed(40, 20000);
    aac_->Clear();
    const uint32_t started = clock_->Now();
    Bus::Publish(EVT_LIVE_STARTED, ++live, nullptr);
    ASSERT_TRUE(aac_->WaitForCount(30, std::chrono::seconds(5)));
    const auto frames = aac_->Values();
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_GE(static_cast<int32_t>(frames[i]->pts - started), 0) << "frame " << i;
    }
    const std::vector<int16_t> pcm = DecodeAdts(WrapAdts(AacPayloads(), 44100, 2));
    EXPECT_LT(ToneAmplitude(pcm, 0, pcm.size() / 2, 0, 1000), 100) << "sound from before the start";
    c.end(live);
  }
}

TEST_F(EncodeAudioTest, WithoutSoundTheTrackGoesOnWithSilenceAtItsFrameRateFromTheStart) {
  // No source delivers at all, as before the captures' first sound or with no sound server.
  const uint32_t started = static_cast<uint32_t>(PTSHelper::Instance().GetPTS());
  ASSERT_TRUE(aac_->WaitForCount(40, std::chrono::seconds(5)));
  const auto frames = aac_->Values();
  ExpectFrameRate(frames);
  EXPECT_LT(static_cast<int32_t>(frames.front()->pts - started), 200) << "from the start on";
  const std::vector<int16_t> pcm = DecodeAdts(WrapAdts(AacPayloads(), 44100, 2));
  ASSERT_FALSE(pcm.empty());
  EXPECT_EQ(*std::max_element(pcm.begin(), pcm.end()), 0);
  EXPECT_EQ(*std::min_element(pcm.begin(), pcm.end()), 0);
}

TEST_F(EncodeAudioTest, APauseInTheSoundIsSilenceAndTheSoundAfterItIsStampedWhenCaptured) {
  Switches(false, true);
  auto burst = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) {
      Bus::Publish(MEDIA_SYS_PCM, Pcm(Sine16(441, 2, 44100, 1000, 5000, i * 441), 2, 2, 44100),
                   nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  burst(50);
  const uint32_t paused_at = static_cast<uint32_t>(PTSHelper::Instance().GetPTS());
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const uint32_t resumed_at = static_cast<uint32_t>(PTSHelper::Instance().GetPTS());
  burst(50);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto frames = aac_->Values();
  ExpectFrameRate(frames);
  const std::vector<int16_t> pcm = DecodeAdts(WrapAdts(AacPayloads(), 44100, 2));
  // Frame i decodes to about samples [1024 i, 1024 (i + 1)), give or take the priming; the
  // margins of a few frames cover that and the capture's lag.
  auto tone = [&](size_t first, size_t last) {
    return ToneAmplitude(pcm, 1024 * first, 1024 * (last - first), 0, 1000);
  };
  const size_t pause = FirstAt(frames, paused_at);
  const size_t resume = FirstAt(frames, resumed_at);
  ASSERT_GT(resume, pause + 30);
  ASSERT_LE((resume + 16) * 1024, pcm.size() / 2);
  EXPECT_LT(tone(pause + 8, resume - 8), 100) << "the pause is silence";
  EXPECT_NEAR(tone(resume + 6, resume + 16), 5000, 500) << "the new sound at its capture time";
}

TEST_F(EncodeAudioTest, SoundTheMixerHeldBackOverSilenceAlreadySentIsDroppedNotStacked) {
  // Both switches on, but only system sound comes: the mixer holds it back for a second before
  // it lets it through alone. The track has gone on with silence meanwhile; the held-back sound
  // must not pile onto it (stamps bunched at 1 ms steps) but follow at the frame rate.
  Switches(true, true);
  const uint32_t started = static_cast<uint32_t>(PTSHelper::Instance().GetPTS());
  for (size_t i = 0; i < 200; ++i) {
    Bus::Publish(MEDIA_SYS_PCM, Pcm(Sine16(441, 2, 44100, 1000, 10000, i * 441), 2, 2, 44100),
                 nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto frames = aac_->Values();
  ExpectFrameRate(frames);
  // The system sound is heard after the wait, at its own pace.
  const std::vector<int16_t> pcm = DecodeAdts(WrapAdts(AacPayloads(), 44100, 2));
  const size_t after_wait = FirstAt(frames, started + 1300);
  ASSERT_LE((after_wait + 10) * 1024, pcm.size() / 2);
  EXPECT_GT(ToneAmplitude(pcm, 1024 * after_wait, 1024 * 10, 0, 1000), 2000);
}

TEST_F(EncodeAudioTest, SoundAfterACaptureStallAndItsBacklogKeepsItsCaptureTime) {
  // A capture held up for a while delivers what it missed at once when it resumes: many 10 ms
  // fragments, all arriving together. The track has gone on with silence for a stall over the
  // quiet limit; the backlog must neither push the sound after it late nor stack stamps.
  struct Case {
    int stall_ms;
    int backlog_ms;
    double leeway_ms;  // how much more sound than time may be kept, and so the tone later
  } cases[] = {
      {0, 0, 0},       {100, 100, 0}, {130, 130, 0},  {150, 150, 0},
      {190, 190, 0},   {300, 300, 0}, {500, 500, 0},  {1000, 1000, 0},
      // Sound faster than time with no silence to answer for: a little is kept as jitter, the
      // rest dropped, and the stamps do not bunch.
      {0, 1000, 200},
  };
  Switches(false, true);
  // How far the decoded tone lags its stamp without a stall: the codec's delay.
  double undisturbed = 0;
  auto fragment = [](double amplitude, size_t i) {
    return Pcm(Sine16(441, 2, 44100, 1000, amplitude, i * 441), 2, 2, 44100);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("stall " + std::to_string(c.stall_ms) + " ms, backlog " +
                 std::to_string(c.backlog_ms) + " ms");
    // Fragments at the real pace, on a schedule so that sleeping late does not slow the pace.
    auto next = std::chrono::steady_clock::now();
    auto paced = [&](double amplitude, int n) {
      for (int i = 0; i < n; ++i) {
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
        Bus::Publish(MEDIA_SYS_PCM, fragment(amplitude, static_cast<size_t>(i)), nullptr);
      }
    };
    paced(0, 30);
    aac_->Clear();
    const uint32_t from = static_cast<uint32_t>(PTSHelper::Instance().GetPTS());
    paced(0, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(c.stall_ms));
    for (int i = 0; i < c.backlog_ms / 10; ++i) Bus::Publish(MEDIA_SYS_PCM, fragment(0, 0), nullptr);
    next = std::chrono::steady_clock::now();
    // The first tone fragment is published 10 ms on, at the end of its sound: it begins now.
    const uint32_t tone_at = static_cast<uint32_t>(PTSHelper::Instance().GetPTS());
    paced(10000, 40);
    const uint32_t to = static_cast<uint32_t>(PTSHelper::Instance().GetPTS());
    const size_t sent = aac_->Count();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // No more sound went out than time went by, give or take a few frames on their way.
    const double sent_ms = static_cast<double>(sent) * 1024 * 1000 / 44100;
    EXPECT_LE(sent_ms, (to - from) + c.leeway_ms + 3 * 23.3);
    const auto frames = aac_->Values();
    ExpectFrameRate(frames);
    const std::vector<int16_t> pcm = DecodeAdts(WrapAdts(AacPayloads(), 44100, 2));
    size_t onset = 0;
    while (onset < pcm.size() && std::abs(pcm[onset]) < 2000) ++onset;
    onset /= 2;
    ASSERT_LT(onset / 1024, frames.size()) << "the tone came out";
    const double late = frames[onset / 1024]->pts + (onset % 1024) * 1000.0 / 44100 - tone_at;
    if (&c == cases) {
      undisturbed = late;
      EXPECT_LT(late, 70);
    }
    EXPECT_NEAR(late, undisturbed + c.leeway_ms / 2, 30 + c.leeway_ms / 2)
        << "the tone stamped at its capture time";
  }
}

// Jumps of the clock: from 0.2 s, which silence fills, to 8 h, which filled at once
// would be 4.8 GB and 1.2 million frames in one burst; and 30 days, past the 32-bit clock's
// reach, which reads as a step back of 19.7 days.
struct Jump {
  const char* name;
  uint32_t ms;
  bool filled;  // the gap is silence; otherwise the stamps skip it
};
constexpr Jump kJumps[] = {
    {"0.2 s", 200, true},          {"1 s", 1000, false},      {"5 s", 5000, false},
    {"1 h", 3600000, false},       {"8 h", 28800000, false},  {"30 days", 2592000000u, false},
};

void ExpectFrameSteps(const std::vector<uint32_t>& stamps, size_t from) {
  for (size_t i = from + 1; i < stamps.size(); ++i) {
    const uint32_t step = stamps[i] - stamps[i - 1];
    ASSERT_TRUE(step == 23 || step == 24) << "frame " << i << ": step " << step;
  }
}

// The encode thread's use of the time line: a pass every 10 ms takes the sound that came or,
// without any, the silence due, and stamps every whole frame it completes.
struct Track {
  explicit Track(uint32_t start) : timeline(start), now(start) {}
  // A pass without sound; the bytes of silence it asked for.
  size_t Pass() {
    const size_t asked = timeline.SilenceDue(now, waiting);
    Add(asked);
    return asked;
  }
  void Passes(int n) {
    for (int i = 0; i < n; ++i) {
      now += 10;
      Pass();
    }
  }
  // A pass with `bytes` of sound that ended at `arrival`; how many of them were kept.
  size_t Sound(size_t bytes, uint32_t arrival) {
    const size_t kept = bytes - timeline.Append(bytes, arrival, waiting);
    Add(kept);
    return kept;
  }
  // The stamp of a byte of the track, counted from its start, once its frame is stamped.
  double StampOf(size_t byte) const {
    return stamps.at(byte / kAacFrameBytes) + (byte % kAacFrameBytes) * 1000.0 / kSecondBytes;
  }
  void Add(size_t bytes) {
    added += bytes;
    waiting += bytes;
    for (; waiting >= kAacFrameBytes; waiting -= kAacFrameBytes) stamps.push_back(timeline.Next(2048));
  }
  AudioTimeline timeline;
  uint32_t now;
  size_t waiting = 0;
  size_t added = 0;
  std::vector<uint32_t> stamps;
};

TEST(AudioTimelineTest, AJumpOfTheClockBringsAtMostASecondOfSilenceAndTheTrackGoesOnFromNow) {
  auto expect = [](const Jump& c) {
    // Half a second of paced silence across the 32-bit clock's wrap.
    Track track(UINT32_MAX - 300);
    track.Passes(50);
    const size_t before = track.stamps.size();
    ASSERT_GT(before, 15u);
    track.now += 10 + c.ms;
    const uint32_t jumped_to = track.now;
    const size_t asked = track.Pass();
    track.Passes(100);

    ASSERT_GT(track.stamps.size(), before) << "the track goes on";
    const int32_t first = static_cast<int32_t>(track.stamps[before] - jumped_to);
    const size_t frames = track.stamps.size() - before;
    if (c.filled) {
      EXPECT_NEAR(static_cast<double>(asked), (c.ms + 10) * kSecondBytes / 1000.0, 8);
      ExpectFrameSteps(track.stamps, 0);
      EXPECT_NEAR(first, -static_cast<int32_t>(c.ms) - 10, 24) << "the gap filled from where the track was";
    } else {
      EXPECT_EQ(asked, 0u) << "nothing to fill the gap with";
      ExpectFrameSteps(track.stamps, before);
      EXPECT_NEAR(first, -12, 12) << "the track goes on from now";
    }
    EXPECT_LE(frames, (c.filled ? (c.ms + 1010) / 1000.0 : 1.0) * kFramesPerSecond + 1);
    EXPECT_NEAR(static_cast<int32_t>(track.stamps.back() - track.now), -24, 24) << "at the clock's pace";
  };
  for (const Jump& c : kJumps) {
    SCOPED_TRACE(c.name);
    expect(c);
  }
}

TEST(AudioTimelineTest, AfterAJumpTheCapturesBacklogIsDroppedAndTheSoundKeepsItsCaptureTime) {
  Track track(1000);
  track.Passes(50);
  track.now += 10 + 3600000;
  track.Pass();
  track.Passes(3);
  // The capture resumes and delivers at once what the sound server kept for it: a second of
  // sound from the skipped time, in 10 ms fragments all arriving now.
  size_t backlog = 0;
  for (int i = 0; i < 100; ++i) backlog += track.Sound(1764, track.now);
  EXPECT_LE(backlog, 16u) << "sound for the skipped time";
  // Then sound at its pace: 10 ms fragments, each arriving as its sound ends.
  const double captured = track.now;
  const size_t first = track.added;
  for (int i = 0; i < 30; ++i) {
    track.now += 10;
    track.Sound(1764, track.now);
  }
  EXPECT_NEAR(track.StampOf(first), captured, 2) << "at its capture time";
}

TEST_F(EncodeAudioTest, AJumpOfTheClockSendsNoBurstAndTheSilenceGoesOnFromNow) {
  auto expect = [&](const Jump& c) {
    // Paced silence, no source delivering.
    aac_->Clear();
    ASSERT_TRUE(aac_->WaitForCount(10));
    const size_t before = aac_->Count();
    clock_->Jump(c.ms);
    const uint32_t jumped_to = clock_->Now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint32_t now = clock_->Now();
    const auto frames = aac_->Values();

    // A frame stamped before the jump may still have been on its way; after it comes no more
    // than the gap's silence (up to a second) and the second at the frame rate.
    const double seconds = (c.filled ? c.ms / 1000.0 : 0) + (now - jumped_to) / 1000.0;
    EXPECT_LE(frames.size() - before, seconds * kFramesPerSecond + 4) << "no burst";
    ASSERT_GT(frames.size(), before + 20);
    std::vector<uint32_t> stamps;
    for (const auto& f : frames) stamps.push_back(f->pts);
    // The stamps step by a frame but at the gap, which ends at the new now.
    size_t resumed = 0;
    for (size_t i = 1; i < stamps.size(); ++i) {
      const uint32_t step = stamps[i] - stamps[i - 1];
      if (step != 23 && step != 24) {
        EXPECT_EQ(resumed, 0u) << "frame " << i << ": step " << step;
        resumed = i;
      }
    }
    if (c.filled) {
      EXPECT_EQ(resumed, 0u) << "the gap filled";
    } else {
      ASSERT_GT(resumed, 0u) << "a gap in the stamps";
      const int32_t from_now = static_cast<int32_t>(stamps[resumed] - jumped_to);
      // Room for a loaded machine (the sanitizer run), where a pass comes late.
      EXPECT_TRUE(from_now >= -30 && from_now <= 300) << "from the new now: " << from_now;
    }
    const int32_t behind_now = static_cast<int32_t>(now - stamps.back());
    EXPECT_TRUE(behind_now >= 0 && behind_now <= 500) << "at the clock's pace: " << behind_now;
  };
  for (const Jump& c : kJumps) {
    SCOPED_TRACE(c.name);
    expect(c);
  }
}

// A media clock that moves only when the test says: sound fed faster than real time arrives at
// the times it would have arrived at in a live.
class ManualClock {
 public:
  uint32_t Now() const { return now_.load(); }
  void Advance(uint32_t ms) { now_ += ms; }

 private:
  std::atomic<uint32_t> now_{100000};
};

// A device whose clock runs `ppm` off the media clock: 10 ms fragments of its sound, with a beep
// of `frequency` at every whole second (plus `phase_s`) of the media clock, at the sample that
// stands for that time on the device's clock.
class BeepingDevice {
 public:
  BeepingDevice(double ppm, double frequency, double phase_s)
      : rate_(44100 * (1 + ppm / 1e6)), frequency_(frequency), phase_s_(phase_s) {}

  std::shared_ptr<AudioFrame> Next() {
    exact_ += rate_ / 100;
    const auto count = static_cast<size_t>(exact_) - made_;
    std::string bytes(count * 4, '\0');
    for (size_t i = 0; i < count; ++i) {
      const double at = static_cast<double>(made_ + i) / rate_ - phase_s_;  // device seconds
      const double into = at - std::floor(at);
      if (at < 0.5 || into >= kBeepS) continue;
      const auto v = static_cast<int16_t>(std::lround(12000 * std::sin(2 * M_PI * frequency_ * into)));
      std::memcpy(&bytes[i * 4], &v, 2);
      std::memcpy(&bytes[i * 4 + 2], &v, 2);
    }
    made_ += count;
    return Pcm(std::move(bytes), 2, 2, 44100);
  }

  static constexpr double kBeepS = 0.03;

 private:
  double rate_;
  double frequency_;
  double phase_s_;
  double exact_ = 0;
  size_t made_ = 0;
};

class EncodeAudioDeviceClockTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    aac_ = Record<decltype(MEDIA_AAC), std::shared_ptr<AudioFrame>>(MEDIA_AAC);
    encoder_ = std::make_shared<EncodeAudio>([clock = clock_] { return clock->Now(); });
    encoder_->Init();
    Bus::Publish(EVT_LIVE_STARTED, 1, nullptr);
    // The track starts when the encode thread has woken, at the clock as it stands then; it
    // stands still until the sound comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  void TearDown() override {
    encoder_->Shutdown();
    RuntimeTest::TearDown();
  }

  // `seconds` of both devices' sound, 10 ms at a time; the system sound's only when
  // `system_too`. No faster than the encoder takes it, so its queues never fill.
  void Feed(BeepingDevice& microphone, BeepingDevice& system, int seconds, bool system_too = true) {
    const size_t before = aac_->Count();
    for (int i = 1; i <= seconds * 100; ++i) {
      clock_->Advance(10);
      Bus::Publish(MEDIA_MIC_PCM, microphone.Next(), nullptr);
      const auto sound = system.Next();
      if (system_too) Bus::Publish(MEDIA_SYS_PCM, sound, nullptr);
      if (i % 50 == 0) {
        ASSERT_TRUE(aac_->WaitForCount(before + static_cast<size_t>(i * 441 / 1024) - 12));
      }
    }
  }

  // Each beep's onset in the AAC so far, in ms of the stamps from `start`, less the media time
  // it sounded at (the nearest half second): [0] the microphone's, [1] the system sound's.
  std::vector<double> Offsets(uint32_t start, size_t source) {
    const auto frames = aac_->Values();
    std::vector<std::string> payloads;
    for (const auto& f : frames) payloads.push_back(*f->data);
    const std::vector<int16_t> pcm = DecodeAdts(WrapAdts(payloads, 44100, 2));
    std::vector<double> offsets[2];
    size_t quiet = 0;
    for (size_t n = 0; n < pcm.size() / 2 && n / 1024 < frames.size(); ++n) {
      if (std::abs(pcm[2 * n]) < 2000) {
        ++quiet;
        continue;
      }
      if (quiet > 44100 / 4) {
        const double stamp = static_cast<int32_t>(frames[n / 1024]->pts - start) +
                             static_cast<double>(n % 1024) * 1000 / 44100;
        const double sounded = std::round(stamp / 500) * 500;
        offsets[static_cast<int>(std::lround(sounded / 500)) % 2].push_back(stamp - sounded);
      }
      quiet = 0;
    }
    return offsets[source];
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<EncodeAudio> encoder_;
  std::shared_ptr<Recorded<std::shared_ptr<AudioFrame>>> aac_;
};

const char* const kSourceNames[] = {"microphone", "system sound"};

// Microphone 0.1 % fast and system sound 0.1 % slow, mixed, for two minutes of the clock: each
// beep stays where it was against the stamps (the pictures' clock). Uncorrected, the mix runs at
// the slower device's pace and the faster one's surplus piles up in the mixer: the microphone's
// beeps walk 1 ms a second late, the system sound's early.
TEST_F(EncodeAudioDeviceClockTest, MixedSourcesOffTheClockKeepTheirPlaceAgainstTheStamps) {
  Bus::Publish(CMD_MICROPHONE_ENABLE, true, nullptr);
  Bus::Publish(CMD_DESKTOP_ENABLE, true, nullptr);
  BeepingDevice microphone(1000, 1000, 0);
  BeepingDevice system(-1000, 2500, 0.5);
  const uint32_t start = clock_->Now();
  constexpr int kSeconds = 120;
  Feed(microphone, system, kSeconds);
  for (size_t source = 0; source < 2; ++source) {
    SCOPED_TRACE(kSourceNames[source]);
    const std::vector<double> o = Offsets(start, source);
    ASSERT_GE(o.size(), static_cast<size_t>(kSeconds - 5));
    size_t worst = 0;
    for (size_t k = 0; k < o.size(); ++k) {
      if (std::fabs(o[k] - o[0]) > std::fabs(o[worst] - o[0])) worst = k;
    }
    EXPECT_LE(std::fabs(o[worst] - o[0]), 6)
        << "beep " << worst << " of " << o.size() << " walked " << o[worst] - o[0]
        << " ms; the last " << o.back() - o[0] << " ms";
  }
}

// Sound one source brought beyond the other's when a live ended (here the system sound fell
// 80 ms behind just before the stop) is not the next live's: a live mixes from its own start, so
// each source stands against the stamps where it stood in the live before.
TEST_F(EncodeAudioDeviceClockTest, ALiveMixesNothingThatTheLiveBeforeLeftInTheMixer) {
  Bus::Publish(CMD_MICROPHONE_ENABLE, true, nullptr);
  Bus::Publish(CMD_DESKTOP_ENABLE, true, nullptr);
  BeepingDevice microphone(0, 1000, 0);
  BeepingDevice system(0, 2500, 0.5);
  // Both lives' beeps are read against the devices' start, where the half seconds fall.
  const uint32_t start = clock_->Now();
  Feed(microphone, system, 10);
  std::vector<double> first[2] = {Offsets(start, 0), Offsets(start, 1)};
  for (int i = 0; i < 8; ++i) {
    clock_->Advance(10);
    Bus::Publish(MEDIA_MIC_PCM, microphone.Next(), nullptr);
    system.Next();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the encode thread takes them
  Bus::Publish(CMD_STOP_LIVE, std::make_shared<bool>(), nullptr);
  Bus::Publish(EVT_LIVE_STARTED, 2, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  aac_->Clear();
  Feed(microphone, system, 10);
  for (size_t source = 0; source < 2; ++source) {
    SCOPED_TRACE(kSourceNames[source]);
    const std::vector<double> second = Offsets(start, source);
    ASSERT_GE(first[source].size(), 8u);
    ASSERT_GE(second.size(), 8u);
    EXPECT_NEAR(second[4], first[source][4], 3);
  }
}

TEST_F(EncodeAudioTest, RateReportsComeWithTheFirstFrameAndThenEachSecond) {
  auto rates = Record<decltype(EVT_AUDIO_BITRATE), double>(EVT_AUDIO_BITRATE);
  Switches(false, true);
  // 2.5 s of 10 ms fragments at the real pace, 44100 Hz and then 48000 Hz (which reopens the
  // system sound's converter).
  const size_t opened = Occurrences(LogText(), "InitResamplesAndFile success");
  for (size_t i = 0; i < 250; ++i) {
    const bool later = i >= 125;
    const unsigned rate = later ? 48000 : 44100;
    Bus::Publish(MEDIA_SYS_PCM, Pcm(Sine16(rate / 100, 2, rate, 1000, 8000, i * rate / 100), 2, 2, rate),
                 nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(rates->WaitForCount(2, std::chrono::seconds(5)));
  const std::vector<double> values = rates->Values();
  EXPECT_LT(values[0], 1.0) << "the first report spans the time since the clock's origin";
  // 128 kbit/s is 15.6 KiB/s; the sleeps make the pace a little slower than real time.
  EXPECT_NEAR(values[1], 15.6, 4);
  EXPECT_EQ(Occurrences(LogText(), "InitResamplesAndFile success"), opened + 2);
}

}  // namespace
