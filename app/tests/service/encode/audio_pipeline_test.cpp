// The sound path as the program runs it: both capture services and the audio encoder on the real
// bus, a private PulseAudio with a tone on the microphone and another on the speakers, and the
// AAC frames decoded by ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/testing/aac_probe.h"
#include "platform/testing/pulse_server.h"
#include "service/capture/capture_mic_sound_service.h"
#include "service/capture/capture_sys_sound_service.h"
#include "service/encode/encode_audio.h"
#include "tests/service/audio_test_support.h"
#include "tests/support/runtime_fixture.h"

namespace {

using namespace corvane_test;
using vorlan::testing::PulseServer;
using vorlan::testing::ToneAmplitude;

constexpr double kMicTone = 300;
constexpr double kSystemTone = 1000;
constexpr int kAmplitude = 10000;

class AudioPipelineTest : public RuntimeTest {
 protected:
  static void SetUpTestSuite() { pulse_ = new PulseServer; }
  static void TearDownTestSuite() {
    delete pulse_;
    pulse_ = nullptr;
  }
  void SetUp() override {
    RuntimeTest::SetUp();
    aac_ = Record<decltype(MEDIA_AAC), std::shared_ptr<AudioFrame>>(MEDIA_AAC);
    levels_ = Record<decltype(MEDIA_MIC_LEVEL), double>(MEDIA_MIC_LEVEL);
    tones_ = {pulse_->PlayTone(PulseServer::kMicSink, kMicTone, kAmplitude),
              pulse_->PlayTone(PulseServer::kSystemSink, kSystemTone, kAmplitude)};
    // In the service list's order.
    encoder_ = std::make_shared<EncodeAudio>();
    microphone_ = std::make_shared<CaptureMicSoundService>();
    system_ = std::make_shared<CaptureSysSoundService>();
    encoder_->Init();
    microphone_->Init();
    system_->Init();
    Bus::Publish(EVT_LIVE_STARTED, 1, nullptr);  // the encoder works while a live runs
  }
  void TearDown() override {
    Bus::Publish(CMD_MICROPHONE_ENABLE, false, nullptr);
    system_->Shutdown();
    encoder_->Shutdown();
    for (int tone : tones_) pulse_->StopTone(tone);
    RuntimeTest::TearDown();
  }

  static PulseServer* pulse_;
  std::vector<int> tones_;
  std::shared_ptr<EncodeAudio> encoder_;
  std::shared_ptr<CaptureMicSoundService> microphone_;
  std::shared_ptr<CaptureSysSoundService> system_;
  std::shared_ptr<Recorded<std::shared_ptr<AudioFrame>>> aac_;
  std::shared_ptr<Recorded<double>> levels_;
};
PulseServer* AudioPipelineTest::pulse_ = nullptr;

// The tone's amplitude as the median over quarter-second windows, so that a glitch of a loaded
// machine (a late block from the sound server) spoils one window, not the verdict.
double Amplitude(const std::vector<int16_t>& pcm, size_t from, size_t span, unsigned channel,
                 double frequency) {
  constexpr size_t kWindow = 11025;
  std::vector<double> amplitudes;
  for (size_t at = from; at + kWindow <= from + span; at += kWindow) {
    amplitudes.push_back(ToneAmplitude(pcm, at, kWindow, channel, frequency));
  }
  std::nth_element(amplitudes.begin(), amplitudes.begin() + amplitudes.size() / 2, amplitudes.end());
  return amplitudes[amplitudes.size() / 2];
}

TEST_F(AudioPipelineTest, TheEncodedSoundIsWhatTheSwitchesAskFor) {
  struct Case {
    const char* name;
    bool microphone, desktop;
    double mic_tone, system_tone;  // amplitudes in the decoded AAC
  } cases[] = {
      {"both off: silence, still flowing", false, false, 0, 0},
      {"desktop: system sound", false, true, 0, kAmplitude},
      {"microphone alone", true, false, kAmplitude, 0},
      // Averaged, the system sound at -8 dB.
      {"both: mixed", true, true, kAmplitude / 2.0, kAmplitude * 0.39810717 / 2},
  };
  Bus::Publish(CMD_SWITCH_MICROPHONE, AudioDevice{L"testmic", L"Test Microphone"},
               std::make_shared<CommonErrorMsg>());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bus::Publish(CMD_MICROPHONE_ENABLE, c.microphone, nullptr);
    Bus::Publish(CMD_DESKTOP_ENABLE, c.desktop, nullptr);
    // Let the new source settle (an idle sink's first block, the mixer's 1000 ms rule).
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    aac_->Clear();
    levels_->Clear();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    const auto frames = aac_->Values();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // 44100 / 1024 = 43.07 frames a second.
    EXPECT_NEAR(frames.size() / seconds, 43.07, 4);
    std::vector<std::string> payloads;
    for (const auto& f : frames) {
      EXPECT_EQ(f->rate, 44100u);
      EXPECT_EQ(f->channels, 2u);
      payloads.push_back(*f->data);
    }
    const std::vector<int16_t> pcm =
        vorlan::testing::DecodeAdts(vorlan::testing::WrapAdts(payloads, 44100, 2));
    ASSERT_GE(pcm.size(), 2 * 100000u);
    const size_t from = 8192;
    const size_t span = 88200;
    for (unsigned channel : {0u, 1u}) {
      SCOPED_TRACE(channel);
      EXPECT_NEAR(Amplitude(pcm, from, span, channel, kMicTone), c.mic_tone,
                  100 + c.mic_tone * 0.05);
      EXPECT_NEAR(Amplitude(pcm, from, span, channel, kSystemTone), c.system_tone,
                  100 + c.system_tone * 0.05);
      if (c.mic_tone == 0 && c.system_tone == 0) {
        EXPECT_LT(vorlan::testing::Rms(pcm, from, span, channel), 20);
      }
    }
    if (c.microphone && !c.desktop) {
      // The microphone's level: a sine of 10000 reads 97.1.
      std::vector<double> levels = levels_->Values();
      ASSERT_FALSE(levels.empty());
      std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
      EXPECT_NEAR(levels[levels.size() / 2], 97.1, 3);
    }
  }
}

}  // namespace
