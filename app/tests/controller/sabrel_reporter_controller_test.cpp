// The APM reporter on the real bus, with its sender posting to a loopback collector: what each
// report holds, when runtime reports flow, the event reports, the run-mode rule and the data id.
#include "controller/sabrel_reporter_controller.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <stdlib.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bus/report_texts.h"
#include "bus/topics.h"
#include "deployment_settings.h"
#include "foundation/system/environment.h"
#include "http_sink.h"
#include "tests/support/runtime_fixture.h"

namespace {

using corvane_test::RuntimeTest;
using namespace std::chrono_literals;

// Runs the reporter against sink_, a collector inside the test, and reads back what was posted.
// Tests call Start themselves, so that configuration can be set before the controller exists.
class SabrelReporterTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    // Set before Start makes the controller, so its reports go to this test's collector.
    setenv("SABREL_ENDPOINT", sink_.Url().c_str(), 1);
    // Without a configured id, a test begins with the built-in one, whatever an earlier test
    // stored.
    Config().Remove("sabrel.dataId");
  }
  void TearDown() override {
    // Null when a test ended before Start. Collection stops first, so that no periodic report is
    // built while the runtime is taken down.
    if (controller_) controller_->StopCollection();
    RuntimeTest::TearDown();
    controller_.reset();
    unsetenv("SABREL_ENDPOINT");
    Config().SetString("application.runmode", runMode_);
  }

  // A second call replaces controller_. Tests that start again call UnsubscribeAll first, or the
  // handlers of the earlier controller would report as well.
  void Start() {
    controller_ = std::make_shared<SabrelReporterController>();
    controller_->RegisterMsgHandler();
  }

  // The report objects received so far, in order; with `eventCode`, only those of that code.
  std::vector<Json::Value> Reports(const std::string& eventCode = "") {
    // Parses everything received anew on each call and returns whole envelopes: the fields of a
    // report are under "report", while "time", "test" and "data_id" lie beside it.
    std::vector<Json::Value> reports;
    for (const auto& body : sink_.Bodies()) {
      Json::Value envelope;
      Json::Reader().parse(body, envelope);
      if (eventCode.empty() || envelope["report"]["event_code"].asString() == eventCode)
        reports.push_back(envelope);
    }
    return reports;
  }
  // At least count, not exactly: periodic reports may go on arriving between two looks.
  bool WaitForReports(const std::string& eventCode, size_t count) {
    return WaitFor([&] { return Reports(eventCode).size() >= count; }, 20s);
  }

  // As a set, so that a test can compare all field names at once and also notice an unexpected
  // extra one.
  static std::set<std::string> Keys(const Json::Value& object) {
    const auto names = object.getMemberNames();
    return {names.begin(), names.end()};
  }

  // The holder carries the outcome of the start; true imitates an output service that took the
  // live, false one that failed.
  static void StartLive(bool started) {
    Bus::Publish(CMD_START_LIVE, std::make_shared<bool>(started), nullptr);
  }

  sabrel_test::HttpSink sink_;
  std::shared_ptr<SabrelReporterController> controller_;
  // Read when the fixture is constructed, before a test changes the mode, and written back in
  // TearDown.
  const std::string runMode_ = Config().GetString("application.runmode", "");
};

// First in the file: the processor sampling state lives for the whole process, and this test
// needs the process's first sample.
TEST_F(SabrelReporterTest, FirstSampleGivesNoProcessorFiguresTheSecondGivesThem) {
  // The collection steps are called by hand with no live started, so no periodic task takes a
  // sample in between. Processor use is the difference between two samples: the first has nothing
  // to compare with and gives 0.0, while memory is known at once.
  Start();
  controller_->CpuCollection();
  controller_->MemoryCollection();
  controller_->ReportRuntimeInfo();
  ASSERT_TRUE(WaitForReports("runtime_info", 1));
  Json::Value report = Reports("runtime_info")[0]["report"];
  EXPECT_EQ(report["cpu_app_usage"].asDouble(), 0.0);
  EXPECT_EQ(report["cpu_system_usage"].asDouble(), 0.0);
  EXPECT_GT(report["memory_system_usage"].asDouble(), 0.0);
  EXPECT_LE(report["memory_system_usage"].asDouble(), 100.0);
  EXPECT_GT(report["memory_app_usage"].asDouble(), 0.0);
  EXPECT_LT(report["memory_app_usage"].asDouble(), 100.0);

  // Keeps one core busy for 400 ms, so that the second sample finds processor time used by this
  // process. The volatile counter keeps the loop's work from being optimized away.
  const auto until = std::chrono::steady_clock::now() + 400ms;
  volatile uint64_t spin = 0;
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
  controller_->CpuCollection();
  controller_->ReportRuntimeInfo();
  ASSERT_TRUE(WaitForReports("runtime_info", 2));
  report = Reports("runtime_info")[1]["report"];
  EXPECT_GT(report["cpu_app_usage"].asDouble(), 0.0);
  EXPECT_LE(report["cpu_app_usage"].asDouble(), 100.0);
  EXPECT_GT(report["cpu_system_usage"].asDouble(), 0.0);
  EXPECT_LE(report["cpu_system_usage"].asDouble(), 100.0);
}

TEST_F(SabrelReporterTest, RuntimeReportsWhileLiveWithTheStatisticsTruncated) {
  Start();
  // Figures with fractions show that the report cuts them off and does not round: 1.9 becomes 1,
  // 12.99 becomes 12 and 99.7 becomes 99.
  Bus::PublishAsync(EVT_VIDEO_FPS, 25, nullptr);
  Bus::PublishAsync(EVT_VIDEO_BITRATE, 1.9, nullptr);
  Bus::PublishAsync(EVT_AUDIO_BITRATE, 12.99, nullptr);
  Bus::PublishAsync(EVT_FRAME_COUNTS, 1000u, 7u);
  Bus::PublishAsync(MEDIA_MIC_LEVEL, 99.7, nullptr);
  StartLive(true);
  ASSERT_TRUE(WaitForReports("runtime_info", 1));
  const Json::Value report = Reports("runtime_info")[0]["report"];
  // The whole set of names is compared, so a field added, lost or renamed fails here. The names
  // are matched as they are sent, tofal_frames included; it carries the first of the two frame
  // counts, 1000, and dropped_frames the second, 7.
  EXPECT_EQ(Keys(report),
            (std::set<std::string>{"live_id", "end_type", "app_version", "event_code",
                                   "cpu_app_usage", "cpu_system_usage", "memory_app_usage",
                                   "memory_system_usage", "tofal_frames", "dropped_frames", "fps",
                                   "video_kbps", "volume", "volume_kbps"}));
  EXPECT_EQ(report["live_id"], "") << "no server list yet";
  EXPECT_EQ(report["end_type"], "sender");
  EXPECT_EQ(report["app_version"], Vorlan::GetFileVersion().ToString());
  for (const char* key : {"cpu_app_usage", "cpu_system_usage", "memory_app_usage",
                          "memory_system_usage"})
    EXPECT_TRUE(report[key].isDouble()) << key;
  EXPECT_EQ(report["fps"].asUInt(), 25u);
  EXPECT_EQ(report["video_kbps"].asUInt(), 1u);
  EXPECT_EQ(report["volume_kbps"].asUInt(), 12u);
  EXPECT_EQ(report["tofal_frames"].asUInt(), 1000u);
  EXPECT_EQ(report["dropped_frames"].asUInt(), 7u);
  EXPECT_EQ(report["volume"].asInt(), 99);

  // The live id is a stream key: it leaves only as its digest.
  const std::string key = "3f2a9c1e-live-stream-key";
  StreamStartParam servers;
  servers.liveId = key;
  Bus::PublishAsync(CMD_STREAM_SERVERS_INFO, servers, nullptr);
  // The server list is posted asynchronously, so the first action may be reported before the
  // controller knows the live id. An action is sent about every 100 ms until the latest report
  // carries an id.
  ASSERT_TRUE(WaitFor([&] {
    Bus::PublishAsync(REPORT_USER_ACTION, UserAction::kStartLive, Bus::Empty{});
    std::this_thread::sleep_for(100ms);
    const auto actions = Reports("user_action");
    return !actions.empty() && actions.back()["report"]["live_id"] != "";
  }));
  const std::string masked = SabrelReporterController::MaskLiveId(key);
  EXPECT_EQ(masked.size(), 16u);
  EXPECT_EQ(Reports("user_action").back()["report"]["live_id"], masked);
  // Waits for one more report than there are now, so that the last one was received after the id
  // became known.
  const size_t before = Reports("runtime_info").size();
  ASSERT_TRUE(WaitForReports("runtime_info", before + 1));
  EXPECT_EQ(Reports("runtime_info").back()["report"]["live_id"], masked);
  // Searches each raw body received so far, not just the live_id field, so the key may not appear
  // anywhere in what was sent.
  for (const auto& body : sink_.Bodies()) EXPECT_EQ(body.find(key), std::string::npos) << body;

  Bus::Publish(CMD_STOP_LIVE, std::make_shared<bool>(true), nullptr);
  std::this_thread::sleep_for(500ms);  // a report already built may still arrive
  // Counted after the grace period above; the count must then stay the same for another 2.5 s.
  const size_t stopped = Reports("runtime_info").size();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(Reports("runtime_info").size(), stopped) << "reports after the stop";
}

// The masked id is what the report's readers join on: the first 8 bytes of the id's SHA-256, in
// lower-case hex, byte for byte.
TEST(SabrelReporterMask, IsTheFirstHalfOfTheSha256InLowerCaseHex) {
  // The SHA-256 of "abc" begins ba7816bf 8f01cfea; those 8 bytes give the 16 digits kept. The id
  // with Chinese characters shows that the digest is taken over the bytes of the text, not over
  // its characters.
  const struct {
    const char* id;
    const char* masked;
  } cases[] = {
      {"abc", "ba7816bf8f01cfea"},
      {"直播-7", "6c4d52aea899125b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SabrelReporterController::MaskLiveId(c.id), c.masked) << c.id;
}

TEST_F(SabrelReporterTest, LiveThatFailedToStartIsNotReported) {
  Start();
  // Two forms of a start that did not succeed: a holder left at false, and no holder at all.
  // Neither may begin the periodic reports.
  StartLive(false);
  Bus::Publish(CMD_START_LIVE, std::shared_ptr<bool>(), nullptr);
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(Reports("runtime_info").empty());
}

TEST_F(SabrelReporterTest, TwoStartsReportTwiceAPeriodAndOneStopEndsBoth) {
  Start();
  // Each successful start adds its own periodic tasks; a second one neither replaces nor is
  // refused by the first.
  StartLive(true);
  StartLive(true);
  ASSERT_TRUE(WaitForReports("runtime_info", 2));
  const auto reports = Reports("runtime_info");
  // Built by two task pairs due together, not one period apart.
  EXPECT_LT(reports[1]["time"].asInt64() - reports[0]["time"].asInt64(), 1000);
  // A single stop must end the tasks of both starts, so the count may not grow after the grace
  // period.
  Bus::Publish(CMD_STOP_LIVE, std::make_shared<bool>(true), nullptr);
  std::this_thread::sleep_for(500ms);
  const size_t stopped = Reports("runtime_info").size();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(Reports("runtime_info").size(), stopped);
}

TEST_F(SabrelReporterTest, EventReportsForEveryCodeAndActionWithoutALive) {
  Start();
  // The flag picks the topic and with it the event code. That code is also the name of the field
  // that holds the text, so a kRtmpDisconnected report has exception_code both as the value of
  // event_code and as a key.
  struct Case {
    bool exception;
    const char* text;
  } cases[] = {
      {true, EventCode::kRtmpDisconnected},
      {true, EventCode::kSystemPcmDequeueFull},
      {false, UserAction::kStartLive},
      {false, UserAction::kHDQuality},
  };
  for (const auto& c : cases) {
    const std::string code = c.exception ? "exception_code" : "user_action";
    // Reports of earlier cases stay in the sink, so each case waits for one more of its code and
    // then reads the last.
    const size_t before = Reports(code).size();
    if (c.exception)
      Bus::PublishAsync(REPORT_EXCEPTION, c.text, Bus::Empty{});
    else
      Bus::PublishAsync(REPORT_USER_ACTION, c.text, Bus::Empty{});
    ASSERT_TRUE(WaitForReports(code, before + 1)) << c.text;
    const Json::Value report = Reports(code).back()["report"];
    // Event reports carry the common fields and their own text, but none of the processor, memory
    // or stream figures.
    EXPECT_EQ(Keys(report), (std::set<std::string>{"live_id", "end_type", "app_version",
                                                   "event_code", code}));
    EXPECT_EQ(report[code], c.text);
    EXPECT_EQ(report["live_id"], "");
    EXPECT_EQ(report["end_type"], "sender");
  }
}

TEST_F(SabrelReporterTest, RunModeContainingDevOrTestIsTheTestEnvironment) {
  // The match is a case-sensitive search inside the name: "mydevbox" contains dev and "latest"
  // contains test, so both count as test environments, while "Test" does not.
  struct Case {
    const char* runMode;
    bool isTest;
  } cases[] = {{"", false},        {"dev", true},      {"test", true},    {"mydevbox", true},
               {"latest", true},   {"Test", false},    {"release", false}};
  for (const auto& c : cases) {
    // The mode is set before Start, and each case gets a new controller, so the result does not
    // depend on when the controller reads it.
    Config().SetString("application.runmode", c.runMode);
    ASSERT_EQ(Config().GetString("application.runmode"), c.runMode);
    // Leaves the new controller as the one that answers; a report from the one before could carry
    // the earlier mode's flag.
    Vorlan::GetMessageBus()->UnsubscribeAll();
    Start();
    const size_t before = Reports().size();
    Bus::PublishAsync(REPORT_USER_ACTION, UserAction::kCreateLive, Bus::Empty{});
    ASSERT_TRUE(WaitForReports("", before + 1)) << c.runMode;
    EXPECT_EQ(Reports().back()["test"].asBool(), c.isTest) << "\"" << c.runMode << "\"";
  }
}

TEST_F(SabrelReporterTest, DataIdFromTheConfigurationElseTheReleaseOne) {
  Start();
  Bus::PublishAsync(REPORT_USER_ACTION, UserAction::kCreateLive, Bus::Empty{});
  ASSERT_TRUE(WaitForReports("", 1));
  const std::string release = Reports()[0]["data_id"].asString();
  // SetUp removed the configured id, so the report falls back to the one in the third entry of
  // kRunModes.
  EXPECT_EQ(release, Deployment::kRunModes[2].sabrelDataId);
  EXPECT_EQ(release.size(), 22u);

  // The configured id must win over the built-in one. A new controller is started after the
  // change, and its report is the second in the sink, hence index 1.
  Config().SetString("sabrel.dataId", "cloud_qwertyuiopasdfgh");
  Vorlan::GetMessageBus()->UnsubscribeAll();
  Start();
  Bus::PublishAsync(REPORT_USER_ACTION, UserAction::kCreateLive, Bus::Empty{});
  ASSERT_TRUE(WaitForReports("", 2));
  EXPECT_EQ(Reports()[1]["data_id"], "cloud_qwertyuiopasdfgh");
}

}  // namespace
