// The system-sound service on the real bus against a private PulseAudio playing a tone into the
// default sink: what the two switches do to each buffer, and the start's reports.
#include "service/capture/capture_sys_sound_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app_log.h"
#include "bus/report_texts.h"
#include "platform/testing/aac_probe.h"
#include "platform/testing/pulse_server.h"
#include "tests/service/audio_test_support.h"
#include "tests/support/runtime_fixture.h"

namespace {

using namespace corvane_test;
using vorlan::testing::PulseServer;

class CaptureSysSoundServiceTest : public RuntimeTest {
 protected:
  static void SetUpTestSuite() { pulse_ = new PulseServer; }
  static void TearDownTestSuite() {
    delete pulse_;
    pulse_ = nullptr;
  }
  void SetUp() override {
    RuntimeTest::SetUp();
    pcm_ = Record<decltype(MEDIA_SYS_PCM), std::shared_ptr<AudioFrame>>(MEDIA_SYS_PCM);
    events_ = RecordEvents();
  }
  void TearDown() override {
    if (service_) service_->Shutdown();
    RuntimeTest::TearDown();
  }
  void Start() {
    service_ = std::make_shared<CaptureSysSoundService>();
    service_->Init();
  }

  static PulseServer* pulse_;
  std::shared_ptr<CaptureSysSoundService> service_;
  std::shared_ptr<Recorded<std::shared_ptr<AudioFrame>>> pcm_;
  std::shared_ptr<Recorded<std::string>> events_;
};
PulseServer* CaptureSysSoundServiceTest::pulse_ = nullptr;

// Amplitude of the 1000 Hz tone in the first channel of 16-bit stereo frames.
double ToneOf(const std::vector<std::shared_ptr<AudioFrame>>& frames) {
  std::vector<int16_t> pcm;
  for (const auto& f : frames) {
    const auto* s = reinterpret_cast<const int16_t*>(f->data->data());
    pcm.insert(pcm.end(), s, s + f->data->size() / 2);
  }
  const size_t n = pcm.size() / 2;
  const unsigned rate = frames.empty() ? 44100 : frames.front()->rate;
  return vorlan::testing::ToneAmplitude(pcm, n / 4, n / 2, 0, 1000, rate);
}

TEST_F(CaptureSysSoundServiceTest, TheSwitchesPassDropOrSilenceEachBuffer) {
  const int tone = pulse_->PlayTone(PulseServer::kSystemSink, 1000, 8000);
  Start();
  EXPECT_TRUE(WaitFor([&] {
    return CountOf(events_->Values(), EventCode::kStartSystemCaptureSuccess) == 1;
  }));
  // An idle null sink renders its first block late (up to 2 s); from then on buffers are 10 ms.
  ASSERT_TRUE(pcm_->WaitForCount(1));
  enum class Expect { kSound, kNothing, kSilence };
  struct Case {
    const char* name;
    bool desktop, microphone;
    Expect expect;
  } cases[] = {
      // Right after start-up both switches are off.
      {"both off: silence of the captured size", false, false, Expect::kSilence},
      {"desktop on", true, false, Expect::kSound},
      {"desktop and microphone on", true, true, Expect::kSound},
      {"microphone alone: nothing", false, true, Expect::kNothing},
      {"desktop on again: sound from the next buffer on", true, true, Expect::kSound},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) {
      Bus::Publish(CMD_DESKTOP_ENABLE, c.desktop, nullptr);
      Bus::Publish(CMD_MICROPHONE_ENABLE, c.microphone, nullptr);
    }
    first = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // buffers in flight
    // Sound is judged in windows of 700 ms; a loaded machine may start the tone late.
    for (int window = 0; window < (c.expect == Expect::kSound ? 10 : 1); ++window) {
      pcm_->Clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      if (c.expect != Expect::kSound || ToneOf(pcm_->Values()) > 7200) break;
    }
    const auto frames = pcm_->Values();
    if (c.expect == Expect::kNothing) {
      EXPECT_TRUE(frames.empty());
      continue;
    }
    ASSERT_GE(frames.size(), 20u);
    EXPECT_TRUE(pcm_->AllOnOtherThreadThan(std::this_thread::get_id()));
    // The sound server may run the sink at its alternate rate while a 48000 Hz tone plays.
    const uint32_t rate = frames.front()->rate;
    EXPECT_TRUE(rate == 44100 || rate == 48000) << rate;
    for (const auto& f : frames) {
      EXPECT_EQ(f->format, 2u);
      EXPECT_EQ(f->channels, 2u);
      EXPECT_EQ(f->rate, rate);
      EXPECT_EQ(f->pts, 0u);
      EXPECT_GT(f->data->size(), 0u);
    }
    if (c.expect == Expect::kSilence) {
      for (const auto& f : frames) {
        EXPECT_EQ(f->data->find_first_not_of('\0'), std::string::npos);
      }
    } else {
      EXPECT_NEAR(ToneOf(frames), 8000, 800);
    }
  }
  pulse_->StopTone(tone);
}

TEST_F(CaptureSysSoundServiceTest, SilenceOfUnsigned8BitSoundIsTheMiddleLevel) {
  const int sink = pulse_->LoadModule("module-null-sink sink_name=u8speakers format=u8 rate=22050");
  ASSERT_GE(sink, 0);
  ASSERT_EQ(pulse_->Pactl("set-default-sink u8speakers"), 0);
  const int tone = pulse_->PlayTone("u8speakers", 1000, 8000);
  Start();
  ASSERT_TRUE(pcm_->WaitForCount(20));
  if (service_) service_->Shutdown();
  pulse_->StopTone(tone);
  pulse_->Pactl(std::string("set-default-sink ") + PulseServer::kSystemSink);
  pulse_->UnloadModule(sink);
  for (const auto& f : pcm_->Values()) {
    ASSERT_EQ(f->format, 1u);
    // Zero bytes would be the loudest negative level of unsigned 8-bit sound.
    EXPECT_EQ(f->data->find_first_not_of('\x80'), std::string::npos);
  }
}

TEST_F(CaptureSysSoundServiceTest, AStartWithoutASoundServerWaitsForItQuietly) {
  // Down when the service starts, back on the same socket a moment later.
  voxa::SetVoxaAudioCaptureLogCallback(&MlogHappened);  // the library's lines too
  const size_t log_start = LogText().size();
  pulse_->Kill();
  Start();
  ASSERT_TRUE(WaitFor([&] { return events_->Count() == 1; }));
  EXPECT_EQ(events_->Values(), (std::vector<std::string>{EventCode::kStartSystemCaptureFailed}));
  EXPECT_EQ(pcm_->Count(), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a few quiet tries
  pulse_->Restart();
  const int tone = pulse_->PlayTone(PulseServer::kSystemSink, 1000, 8000);
  ASSERT_TRUE(WaitFor([&] {
    return CountOf(events_->Values(), EventCode::kStartSystemCaptureSuccess) == 1;
  }));
  ASSERT_TRUE(pcm_->WaitForCount(20));
  pulse_->StopTone(tone);
  const std::string log = LogText().substr(log_start);
  // The wait is told once, at its start (the library's line and the service's), not at each try.
  EXPECT_EQ(Occurrences(log, "start sys capture failed."), 1u);
  EXPECT_EQ(Occurrences(log, "cannot reach the sound server"), 1u);
}

TEST_F(CaptureSysSoundServiceTest, AServerThatAnswersBeforeItHasASinkIsWaitedForToo) {
  // A server just started may answer before its output devices are there.
  voxa::SetVoxaAudioCaptureLogCallback(&MlogHappened);  // the library's lines too
  const size_t log_start = LogText().size();
  ASSERT_EQ(pulse_->Pactl("unload-module module-remap-source"), 0);
  ASSERT_EQ(pulse_->Pactl("unload-module module-null-sink"), 0);
  Start();
  ASSERT_TRUE(WaitFor([&] { return events_->Count() == 1; }));
  EXPECT_EQ(events_->Values(), (std::vector<std::string>{EventCode::kStartSystemCaptureFailed}));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // a few tries, the server up
  ASSERT_GE(pulse_->LoadModule(std::string("module-null-sink sink_name=") + PulseServer::kSystemSink),
            0);
  ASSERT_EQ(pulse_->Pactl(std::string("set-default-sink ") + PulseServer::kSystemSink), 0);
  const int tone = pulse_->PlayTone(PulseServer::kSystemSink, 1000, 8000);
  EXPECT_TRUE(WaitFor([&] {
    return CountOf(events_->Values(), EventCode::kStartSystemCaptureSuccess) == 1;
  }));
  EXPECT_TRUE(pcm_->WaitForCount(20));
  pulse_->StopTone(tone);
  // Told once, at the start of the wait, not at each try.
  EXPECT_EQ(Occurrences(LogText().substr(log_start), "no monitor source named"), 1u);
  service_->Shutdown();
  pulse_->Restart();  // the sinks and the microphone as they were
}

TEST_F(CaptureSysSoundServiceTest, AShutdownEndsAWaitForTheSoundServer) {
  pulse_->Kill();
  Start();
  ASSERT_TRUE(WaitFor([&] { return events_->Count() == 1; }));
  service_->Shutdown();
  pulse_->Restart();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the longest retry
  EXPECT_EQ(pcm_->Count(), 0u);
  EXPECT_EQ(CountOf(events_->Values(), EventCode::kStartSystemCaptureSuccess), 0u);
}

}  // namespace
