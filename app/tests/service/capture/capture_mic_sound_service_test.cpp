// The microphone service on the real bus against a private PulseAudio: the list, the switch and
// enable table, failed starts, removal, the stall watchdog and overlapping commands.
#include "service/capture/capture_mic_sound_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bus/report_texts.h"
#include "platform/testing/pulse_server.h"
#include "tests/service/audio_test_support.h"
#include "tests/support/runtime_fixture.h"

namespace {

using namespace corvane_test;
using vorlan::testing::PulseServer;

class CaptureMicSoundServiceTest : public RuntimeTest {
 protected:
  static void SetUpTestSuite() { pulse_ = new PulseServer; }
  static void TearDownTestSuite() {
    delete pulse_;
    pulse_ = nullptr;
  }

  void SetUp() override {
    RuntimeTest::SetUp();
    pcm_ = Record<decltype(MEDIA_MIC_PCM), std::shared_ptr<AudioFrame>>(MEDIA_MIC_PCM);
    errors_ = Record<decltype(EVT_CAPTURE_ERROR), CommonErrorMsg>(EVT_CAPTURE_ERROR);
    events_ = RecordEvents();
    service_ = std::make_shared<CaptureMicSoundService>();
    service_->Init();
  }
  void TearDown() override {
    Bus::Publish(CMD_MICROPHONE_ENABLE, false, nullptr);
    RuntimeTest::TearDown();
  }

  static std::shared_ptr<CommonErrorMsg> Switch(const std::wstring& id, const std::wstring& name) {
    auto result = std::make_shared<CommonErrorMsg>(CommonErrorMsg{"stale", "stale"});
    result->code = 99;
    Bus::Publish(CMD_SWITCH_MICROPHONE, AudioDevice{id, name}, result);
    return result;
  }
  static void Enable(bool on) { Bus::Publish(CMD_MICROPHONE_ENABLE, on, nullptr); }

  // Whether buffers arrive within a short while from now.
  bool Flowing() {
    const size_t before = pcm_->Count();
    return pcm_->WaitForCount(before + 5, std::chrono::seconds(3));
  }
  bool Silent() {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // buffers in flight
    const size_t before = pcm_->Count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return pcm_->Count() == before;
  }
  size_t Events(const char* code) { return CountOf(events_->Values(), code); }
  std::string Key(const std::string& key) { return Config().GetString(key, "<absent>"); }

  static PulseServer* pulse_;
  std::shared_ptr<CaptureMicSoundService> service_;
  std::shared_ptr<Recorded<std::shared_ptr<AudioFrame>>> pcm_;
  std::shared_ptr<Recorded<CommonErrorMsg>> errors_;
  std::shared_ptr<Recorded<std::string>> events_;
};
PulseServer* CaptureMicSoundServiceTest::pulse_ = nullptr;

TEST_F(CaptureMicSoundServiceTest, ListsMicrophonesButNotTheVirtualOneAndReplacesTheList) {
  // Extra microphones on the same feed, told apart by their names only.
  std::vector<int> modules;
  for (const char* name : {"tavroVirtualCam", "tavro-Mic", "Virtual-Mic", "virtualtavro"}) {
    modules.push_back(pulse_->LoadModule(std::string("module-remap-source source_name=s-") + name +
                                         " master=micfeed.monitor "
                                         "source_properties=device.description=" + name));
    ASSERT_GE(modules.back(), 0);
  }
  auto list = std::make_shared<AudioCap>(AudioCap{{L"old", L"old"}});
  Bus::Publish(CMD_GET_MIC_LIST, list, nullptr);
  std::vector<std::wstring> names;
  for (const auto& item : *list) names.push_back(item.name);
  std::sort(names.begin(), names.end());
  // Case-sensitive: "virtualtavro" holds neither "Virtual" nor both words.
  EXPECT_EQ(names, (std::vector<std::wstring>{L"Test Microphone", L"Virtual-Mic", L"tavro-Mic",
                                              L"virtualtavro"}));
  for (const auto& item : *list) {
    if (item.name == L"Test Microphone") {
      EXPECT_EQ(item.id, L"testmic");
    }
  }
  for (int module : modules) pulse_->UnloadModule(module);
}

TEST_F(CaptureMicSoundServiceTest, SwitchStoresTheChoiceAndEnableOpensIt) {
  const auto answer = Switch(L"testmic", L"Test Microphone");
  EXPECT_EQ(answer->code, 0);
  EXPECT_EQ(answer->title, "");
  EXPECT_EQ(answer->detail, "");
  EXPECT_TRUE(Silent()) << "a switch while disabled opens nothing";
  EXPECT_FALSE(Config().GetBool("mediaDevice.inUseMic.use", false));

  Enable(true);
  ASSERT_TRUE(Flowing());
  EXPECT_TRUE(WaitFor([&] { return Events(EventCode::kStartMicrophoneSuccess) == 1; }));
  EXPECT_TRUE(pcm_->AllOnOtherThreadThan(std::this_thread::get_id()));
  const auto frame = pcm_->Values().back();
  EXPECT_EQ(frame->format, 2u);
  EXPECT_EQ(frame->channels, 1u);
  EXPECT_EQ(frame->rate, 48000u);
  EXPECT_EQ(frame->pts, 0u);
  EXPECT_TRUE(Config().GetBool("mediaDevice.inUseMic.use"));
  EXPECT_EQ(Key("mediaDevice.inUseMic.id"), "testmic");
  EXPECT_EQ(Key("mediaDevice.inUseMic.name"), "Test Microphone");
  EXPECT_NE(LogText().find("_capture Start success:Test Microphone"), std::string::npos);

  Enable(false);
  EXPECT_TRUE(Silent());
  EXPECT_FALSE(Config().GetBool("mediaDevice.inUseMic.use"));
  EXPECT_EQ(Key("mediaDevice.inUseMic.id"), "testmic") << "id and name keep the last microphone";
  EXPECT_EQ(Key("mediaDevice.inUseMic.name"), "Test Microphone");
  EXPECT_TRUE(errors_->Values().empty());
}

TEST_F(CaptureMicSoundServiceTest, AMicrophoneThatCannotStartIsReportedAndNotReplaced) {
  // Each row: what the front end did; the answer is always code 0, the failure comes as code 14.
  struct Case {
    const char* name;
    std::function<void()> act;
  } cases[] = {
      {"enable before any switch", [] { Enable(true); }},
      {"switch while enabled to a microphone that is not there",
       [] { EXPECT_EQ(Switch(L"gone", L"Gone Mic")->code, 0); }},
  };
  size_t failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
    ++failures;
    ASSERT_TRUE(errors_->WaitForCount(failures));
    const CommonErrorMsg error = errors_->Values().back();
    EXPECT_EQ(error.code, 14);
    EXPECT_EQ(error.title, "异常");
    EXPECT_EQ(error.detail, "麦克风打开失败");
    EXPECT_TRUE(WaitFor([&] { return Events(EventCode::kStartMicrophoneFailed) == failures; }));
    // No other microphone (the default one) records in its place.
    EXPECT_TRUE(Silent());
    EXPECT_FALSE(Config().GetBool("mediaDevice.inUseMic.use", false));
    EXPECT_NE(Key("mediaDevice.inUseMic.id"), "gone");
  }
  EXPECT_NE(LogText().find("_capture Start faild:Gone Mic"), std::string::npos);

  // The next switch tries again.
  EXPECT_EQ(Switch(L"testmic", L"Test Microphone")->code, 0);
  EXPECT_TRUE(Flowing());
}

TEST_F(CaptureMicSoundServiceTest, AVanishedMicrophoneIsNotReplacedByTheDefaultOne) {
  const int usb = pulse_->LoadModule("module-remap-source source_name=usbmic master=micfeed.monitor");
  ASSERT_GE(usb, 0);
  Switch(L"usbmic", L"USB Mic");
  Enable(true);
  ASSERT_TRUE(Flowing());
  // The device goes; the device service's removal closes it but keeps the switch on.
  pulse_->UnloadModule(usb);
  Bus::Publish(EVT_MICROPHONE_REMOVED, nullptr, nullptr);
  EXPECT_TRUE(Silent());
  EXPECT_FALSE(Config().GetBool("mediaDevice.inUseMic.use"));
  // Still enabled: the front end's next enable reopens the choice, which is gone.
  Enable(true);
  ASSERT_TRUE(errors_->WaitForCount(1));
  EXPECT_EQ(errors_->Values().back().code, 14);
  EXPECT_TRUE(Silent());
  // A switch while still enabled opens the new choice.
  Switch(L"testmic", L"Test Microphone");
  EXPECT_TRUE(Flowing());
}

TEST_F(CaptureMicSoundServiceTest, AnOpenWithoutASoundServerIsReportedAndTriedAgainOnceItAnswers) {
  struct Case {
    const char* name;
    bool disable_while_waiting;
  } cases[] = {
      {"the server comes: the microphone opens", false},
      {"switched off meanwhile: it stays closed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors_->Clear();
    events_->Clear();
    pcm_->Clear();
    Switch(L"testmic", L"Test Microphone");
    pulse_->Kill();
    Enable(true);
    // The usual report of a failed open, once.
    ASSERT_TRUE(errors_->WaitForCount(1));
    EXPECT_EQ(errors_->Values().back().code, 14);
    if (c.disable_while_waiting) Enable(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // a few quiet tries
    pulse_->Restart();
    if (c.disable_while_waiting) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the longest retry
      EXPECT_EQ(pcm_->Count(), 0u);
      EXPECT_EQ(Events(EventCode::kStartMicrophoneSuccess), 0u);
    } else {
      ASSERT_TRUE(pcm_->WaitForCount(20, std::chrono::seconds(10)));
      EXPECT_TRUE(WaitFor([&] { return Events(EventCode::kStartMicrophoneSuccess) == 1; }));
      EXPECT_TRUE(Config().GetBool("mediaDevice.inUseMic.use"));
    }
    EXPECT_EQ(errors_->Count(), 1u);
    EXPECT_EQ(Events(EventCode::kStartMicrophoneFailed), 1u);
    Enable(false);
  }
}

TEST_F(CaptureMicSoundServiceTest, AStalledMicrophoneIsReportedOncePerStall) {
  Switch(L"testmic", L"Test Microphone");
  Enable(true);
  ASSERT_TRUE(Flowing());
  for (int stall = 1; stall <= 2; ++stall) {
    SCOPED_TRACE(stall);
    ASSERT_EQ(pulse_->Pactl("suspend-source testmic 1"), 0);
    ASSERT_TRUE(errors_->WaitForCount(stall, std::chrono::seconds(10)));
    const CommonErrorMsg error = errors_->Values().back();
    EXPECT_EQ(error.code, 18);
    EXPECT_EQ(error.title, "异常");
    EXPECT_EQ(error.detail, "麦克风采集错误");
    // The watchdog runs every 100 ms, yet a dead microphone is one error, not ten a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(errors_->Count(), static_cast<size_t>(stall));
    EXPECT_EQ(Events(EventCode::kCaptureMicrophoneTimeout), static_cast<size_t>(stall));
    ASSERT_EQ(pulse_->Pactl("suspend-source testmic 0"), 0);
    ASSERT_TRUE(Flowing());
  }
  EXPECT_EQ(Occurrences(LogText(), "麦克风采集超时"), 2u);
}

TEST_F(CaptureMicSoundServiceTest, OverlappingSwitchesAndEnablesEndInTheStateLastAskedFor) {
  Switch(L"testmic", L"Test Microphone");
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 6; ++i) {
        if (t == 0) Enable(i % 2 == 0);
        if (t == 1) Switch(L"testmic", L"Test Microphone");
        if (t == 2) Bus::Publish(EVT_MICROPHONE_REMOVED, nullptr, nullptr);
      }
    });
  }
  go.store(true);
  for (auto& thread : threads) thread.join();
  Enable(false);
  EXPECT_TRUE(Silent());
  EXPECT_FALSE(Config().GetBool("mediaDevice.inUseMic.use"));
  Enable(true);
  EXPECT_TRUE(Flowing());
  EXPECT_TRUE(Config().GetBool("mediaDevice.inUseMic.use"));
}

}  // namespace
