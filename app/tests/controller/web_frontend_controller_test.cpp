// The front-end protocol on the real bus: frames go in as the WebSocket controller posts them
// (WS_RECV_MSG), replies and pushes come out as it would send them (WS_SEND_MSG,
// WS_BROADCAST_SIGNAL), and recording handlers stand where the media services will be.
#include "controller/web_frontend_controller.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "application/component/timer.h"
#include "bus/topics.h"
#include "tests/support/runtime_fixture.h"

namespace {

using corvane_test::RuntimeTest;

struct Sent {
  uint64_t connection;  // 0 for a broadcast
  Json::Value envelope;
};

class WebFrontendTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    Config().SetInt("streamType", 0);
    Config().Remove("test_config.streamType");
    Config().Remove("test_config.rtpPort");
    // A message still in flight when the test ends lands in the log it holds, not in a gone test.
    auto log = log_;
    auto record = [log](uint64_t connection, const std::shared_ptr<WSSendMsg>& msg) {
      Json::Value envelope;
      Json::Reader().parse(msg->payload, envelope);
      std::lock_guard<std::mutex> lock(log->mutex);
      log->sent.push_back({connection, envelope});
    };
    Bus::Subscribe(WS_SEND_MSG, record);
    Bus::Subscribe(WS_BROADCAST_SIGNAL, [record](std::nullptr_t, const std::shared_ptr<WSSendMsg>& msg) {
      record(0, msg);
    });
    Bus::Subscribe(REPORT_USER_ACTION, [log](const char* action, Bus::Empty) {
      std::lock_guard<std::mutex> lock(log->mutex);
      log->actions.push_back(action);
    });
    controller_ = std::make_shared<WebFrontendController>();
    controller_->RegisterMsgHandler();
  }

  void TearDown() override {
    Vorlan::GetTimer()->RemoveTask("HeartbeatCheck");
    Vorlan::GetTimer()->RemoveTask("refreshRunningInfotimer");
    RuntimeTest::TearDown();
  }

  static std::string Frame(int type, const std::string& data) {
    return "{\"type\":" + std::to_string(type) +
           ",\"code\":0,\"message\":\"\",\"timestamp\":0,\"data\":" + data + "}";
  }

  static void Send(uint64_t connection, int type, const std::string& data) {
    Bus::PublishAsync(WS_RECV_MSG, connection, Frame(type, data));
  }

  // The messages sent so far of `type` (pushes included when `connection` is 0).
  std::vector<Sent> Of(int type, uint64_t connection) {
    std::lock_guard<std::mutex> lock(log_->mutex);
    std::vector<Sent> found;
    for (const auto& s : log_->sent) {
      if (s.envelope["type"].asInt() == type && s.connection == connection) found.push_back(s);
    }
    return found;
  }

  // Waits for the first message of `type` to `connection`.
  Json::Value Await(int type, uint64_t connection) {
    EXPECT_TRUE(WaitFor([&] { return !Of(type, connection).empty(); })) << "type " << type;
    auto found = Of(type, connection);
    return found.empty() ? Json::Value() : found.front().envelope;
  }

  // Where the messages of `type` sent since the first `from` went, in order.
  std::vector<uint64_t> RecipientsSince(std::size_t from, int type) {
    std::lock_guard<std::mutex> lock(log_->mutex);
    std::vector<uint64_t> recipients;
    for (std::size_t i = from; i < log_->sent.size(); ++i) {
      if (log_->sent[i].envelope["type"].asInt() == type) recipients.push_back(log_->sent[i].connection);
    }
    return recipients;
  }

  std::size_t SentCount() {
    std::lock_guard<std::mutex> lock(log_->mutex);
    return log_->sent.size();
  }

  // Hands frames of one connection to the controller one after another, as the WebSocket
  // controller does: each is handled to its end before the next, so its replies are queued first.
  static void Deliver(uint64_t connection, const std::string& frame) {
    Bus::Dispatch(WS_RECV_MSG, connection, frame);
  }

  // Keeps every start parameter the server lists turn into.
  void RecordStartParams() {
    auto log = log_;
    Bus::Subscribe(CMD_STREAM_SERVERS_INFO, [log](const StreamStartParam& param, std::nullptr_t) {
      std::lock_guard<std::mutex> lock(log->mutex);
      log->params.push_back(param);
    });
  }

  std::vector<StreamStartParam> StartParams() {
    std::lock_guard<std::mutex> lock(log_->mutex);
    return log_->params;
  }

  std::vector<std::string> Actions() {
    std::lock_guard<std::mutex> lock(log_->mutex);
    return log_->actions;
  }

  static Json::Value Parse(const std::string& text) {
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
  }

  std::shared_ptr<WebFrontendController> controller_;
  struct Log {
    std::mutex mutex;
    std::vector<Sent> sent;             // guarded by mutex
    std::vector<std::string> actions;   // guarded by mutex
    std::vector<StreamStartParam> params;  // guarded by mutex
  };
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

TEST_F(WebFrontendTest, RepliesGoToTheAskerWithTheirTypeCodeAndData) {
  struct Case {
    const char* name;
    int type;
    std::string data;
    int code;
    std::string replyData;
  } cases[] = {
      {"version of null data", 1, "null", 1, R"({"version":"1.3.4.741"})"},
      {"version keeps the data", 1, R"({"a":1,"version":"x"})", 1, R"({"a":1,"version":"1.3.4.741"})"},
      {"bad quality still answered", 111, R"({"streamQuality":7})", 1, R"({"streamQuality":7})"},
      {"enable 2 echoed", 116, R"({"enable":2})", 1, R"({"enable":2})"},
      {"theme", 102, R"({"liveTitle":"标题","userName":"主讲"})", 1, "{}"},
      {"start nobody confirms", 110, R"({"state":2})", 0, R"({"state":2})"},
  };
  // Two front ends that asked before: a reply that went to either, or to all, would show.
  for (uint64_t bystander : {98, 99}) {
    Send(bystander, 1, "{}");
    Await(1, bystander);
  }
  uint64_t connection = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++connection;
    const std::size_t before = SentCount();
    Send(connection, c.type, c.data);
    Json::Value reply = Await(c.type, connection);
    EXPECT_EQ(reply["code"].asInt(), c.code);
    EXPECT_EQ(reply["message"].asString(), "");
    EXPECT_EQ(reply["data"], Parse(c.replyData)) << reply.toStyledString();
    EXPECT_GT(reply["timestamp"].asInt64(), 1600000000000LL);
    EXPECT_EQ(RecipientsSince(before, c.type), std::vector<uint64_t>{connection});
  }
}

TEST_F(WebFrontendTest, MalformedMessagesGetNoReplyAndLaterOnesStillDo) {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const std::vector<std::string> frames = {
      "not json",
      "[1,2,3]",
      "42",
      R"({"type":1,"code":0,"message":"","data":{}})",               // no timestamp
      R"({"type":"1","code":0,"message":"","timestamp":0,"data":{}})",  // type as text
      R"({"type":{},"code":0,"message":"","timestamp":0,"data":{}})",
      R"({"type":200,"code":0,"message":"","timestamp":0,"data":{}})",
      R"({"type":110,"code":0,"message":"","timestamp":0,"data":{"state":5}})",
      R"({"type":110,"code":0,"message":"","timestamp":0,"data":{"state":1}})",
      R"({"type":110,"code":0,"message":"","timestamp":0,"data":{}})",
      R"({"type":102,"code":0,"message":"","timestamp":0,"data":{"liveTitle":"t","userName":5}})",
      R"({"type":100,"code":0,"message":"","timestamp":0,"data":[1]})",
      R"({"type":1,"code":0,"message":"","timestamp":0,"data":[1]})",
      deep,
      R"({"type":1,"code":0,"message":"","timestamp":0,"data":)" + deep + "}",
  };
  for (const auto& frame : frames) Deliver(7, frame);
  // The fence: handled after every frame above, so any reply of theirs was queued before its own.
  // A second one, sent once the first is answered, leaves a reply queued earlier no time to lag.
  auto fence = [](int n) { return Frame(1, "{\"fence\":" + std::to_string(n) + "}"); };
  auto answered = [&](int n) {
    for (const auto& s : Of(1, 7)) {
      if (s.envelope["data"]["fence"].asInt() == n) return true;
    }
    return false;
  };
  Deliver(7, fence(1));
  ASSERT_TRUE(WaitFor([&] { return answered(1); }));
  Deliver(7, fence(2));
  ASSERT_TRUE(WaitFor([&] { return answered(2); }));
  std::lock_guard<std::mutex> lock(log_->mutex);
  std::vector<std::string> replied;
  for (const auto& s : log_->sent) {
    if (s.connection == 7) replied.push_back(s.envelope["type"].asString() + ":" +
                                             s.envelope["data"]["fence"].asString());
  }
  EXPECT_EQ(replied, (std::vector<std::string>{"1:1", "1:2"}));
}

TEST_F(WebFrontendTest, CreateLiveStoresTheFirstIdAndTheStreamType) {
  struct Step {
    const char* name;
    std::string data;
    std::string reply;
    int streamType;  // the configuration afterwards
    int code = 1;
    std::string message = "";
  } steps[] = {
      {"first id, RTP", R"({"liveId":"A1","streamType":1})", R"({"liveId":"","streamType":1})", 1},
      {"another id", R"({"liveId":"B2","streamType":0})", R"({"liveId":"B2"})", 1},
      {"first id again, RTMP", R"({"liveId":"A1","streamType":0})", R"({"liveId":"","streamType":0})", 0},
      {"stream type out of range", R"({"liveId":"A1","streamType":-1})", R"({"liveId":""})", 0},
      {"id that is not a token", R"({"liveId":"../x?y"})", "{}", 0, 0, "liveId refused"},
      {"empty id", R"({"liveId":"","streamType":1})", "{}", 0, 0, "liveId empty"},
      {"no id", R"({"streamType":1})", "{}", 0, 0, "liveId empty"},
      {"the first id stays", R"({"liveId":"C3"})", R"({"liveId":"C3"})", 0},
  };
  uint64_t connection = 20;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    Send(++connection, 100, step.data);
    Json::Value reply = Await(100, connection);
    EXPECT_EQ(reply["data"], Parse(step.reply));
    EXPECT_EQ(reply["code"].asInt(), step.code);
    EXPECT_EQ(reply["message"].asString(), step.message);
    EXPECT_EQ(Config().GetInt("streamType"), step.streamType);
  }

  Config().SetInt("test_config.streamType", 1);
  Send(++connection, 100, R"({"liveId":"A1","streamType":0})");
  EXPECT_EQ(Await(100, connection)["data"], Parse(R"({"liveId":"","streamType":1})"));
  EXPECT_EQ(Config().GetInt("streamType"), 1);
}

TEST_F(WebFrontendTest, ServerListBecomesTheStartParameterAndTheDeviceListsReply) {
  RecordStartParams();
  Bus::Subscribe(CMD_GET_MIC_LIST, [](const std::shared_ptr<AudioCap>& list, std::nullptr_t) {
    list->push_back({L"mic-1", L"麦克风"});
  });
  Bus::Subscribe(CMD_GET_CAMERA_LIST, [](const std::shared_ptr<VideoCap>& list, std::nullptr_t) {
    list->push_back({L"cam-1", L"Camera", true, true, false});
  });

  Send(1, 101, R"({"streamServersInfo":[
      {"id":"s1","ips":["10.0.0.1","media.example"],"rtmpPort":1935,"httpPort":80,"bandTestPort":0},
      {"id":"s2","ips":["::1"],"rtpPort":0,"rtmpPort":70000,"httpPort":8080},
      {"id":"s3","ips":["127.0.0.1"],"rtpPort":12000,"httpPort":81}]})");
  Json::Value reply = Await(200, 1);
  EXPECT_EQ(reply["data"], Parse(R"({"cameraList":[{"name":"Camera","id":"cam-1"}],
                                     "micList":[{"name":"麦克风","id":"mic-1"}]})"));
  ASSERT_TRUE(WaitFor([&] { return !StartParams().empty(); }));
  const StreamStartParam param = StartParams().front();
  ASSERT_EQ(param.rtmpServers.size(), 2u);
  EXPECT_EQ(param.rtmpServers[0].ips, (std::vector<std::string>{"10.0.0.1", "media.example"}));
  EXPECT_EQ(param.rtmpServers[1].rtmpPort, 4464);  // the low 16 bits of 70000
  ASSERT_EQ(param.rtpServers.size(), 1u);
  EXPECT_EQ(param.rtpServers[0].id, "s3");
  EXPECT_EQ(param.rtpServers[0].rtpPort, 12000);
}

TEST_F(WebFrontendTest, ConfiguredRtpPortReplacesOrAddsEveryServersRtpPort) {
  RecordStartParams();
  // Without an rtpPort, with 0 and with a port of its own; the first also has an RTMP port.
  const std::string servers = R"({"streamServersInfo":[
      {"id":"a","ips":["10.0.0.1"],"rtmpPort":1935,"httpPort":80},
      {"id":"b","ips":["10.0.0.2"],"rtpPort":0,"httpPort":81},
      {"id":"c","ips":["10.0.0.3"],"rtpPort":12000,"httpPort":82}]})";
  struct Case {
    const char* name;
    std::function<void()> configure;
    int rtpPort;  // of every server; 0: no RTP entry at all
  } cases[] = {
      {"a port", [] { Config().SetInt("test_config.rtpPort", 15000); }, 15000},
      {"zero removes every entry", [] { Config().SetInt("test_config.rtpPort", 0); }, 0},
      {"low 16 bits", [] { Config().SetInt("test_config.rtpPort", 70000); }, 4464},
      {"not a number reads the default", [] { Config().SetString("test_config.rtpPort", "x"); }, 12698},
  };
  uint64_t connection = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.configure();
    Send(++connection, 101, servers);
    Await(200, connection);
    ASSERT_TRUE(WaitFor([&] { return StartParams().size() == connection - 60; }));
    const StreamStartParam param = StartParams().back();
    std::vector<std::string> rtp;
    for (const auto& server : param.rtpServers) {
      rtp.push_back(server.id + ":" + std::to_string(server.rtpPort) + "/" +
                    std::to_string(server.httpPort) + "@" + server.ips.at(0));
    }
    const std::string port = std::to_string(c.rtpPort);
    const std::vector<std::string> expected =
        c.rtpPort == 0 ? std::vector<std::string>{}
                       : std::vector<std::string>{"a:" + port + "/80@10.0.0.1",
                                                  "b:" + port + "/81@10.0.0.2",
                                                  "c:" + port + "/82@10.0.0.3"};
    EXPECT_EQ(rtp, expected);
    ASSERT_EQ(param.rtmpServers.size(), 1u);  // the RTMP list stays as sent
    EXPECT_EQ(param.rtmpServers[0].id, "a");
    EXPECT_EQ(param.rtmpServers[0].rtmpPort, 1935);
  }
}

TEST_F(WebFrontendTest, AnAddressThatIsNotAHostIsRefusedWithTheFailurePush) {
  std::atomic<int> checks{0};
  Bus::Subscribe(CMD_STREAM_SERVERS_INFO, [&](const StreamStartParam&, std::nullptr_t) { ++checks; });
  const char* hostile[] = {"127.0.0.1:8080/admin?x=", "a/b", "host name", "x@y", "..", ""};
  uint64_t connection = 40;
  for (const char* address : hostile) {
    SCOPED_TRACE(address);
    Send(++connection, 101, std::string(R"({"streamServersInfo":[{"id":"s","ips":[")") + address +
                                R"("],"rtmpPort":1935,"httpPort":80}]})");
    Await(200, connection);
  }
  ASSERT_TRUE(WaitFor([&] { return Of(101, 0).size() == std::size(hostile); }));
  for (const auto& push : Of(101, 0)) {
    EXPECT_EQ(push.envelope["code"].asInt(), 0);
    EXPECT_EQ(push.envelope["message"].asString(), "流媒体服务器异常,请检查服务器是否开机且连网");
  }
  EXPECT_EQ(checks, 0);
}

TEST_F(WebFrontendTest, BusEventsBecomePushesToEveryFrontEnd) {
  Bus::Publish(CHECK_SERVER_RESULT, true, std::vector<InUseStreamServerInfo>{});
  EXPECT_EQ(Await(101, 0)["data"], Json::Value(Json::arrayValue));
  Bus::PublishAsync(EVT_CAPTURE_ERROR, MakeCommonErrorMsg(ErrorCode::kCameraInUse), nullptr);
  EXPECT_EQ(Await(203, 0)["data"], Parse(R"({"errorCode":11,"errorMsg":"摄像头已被占用"})"));
  Bus::PublishAsync(EVT_LIVE_STOPPED, 1, nullptr);
  EXPECT_EQ(Await(204, 0)["data"], Parse(R"({"state":3})"));
  Json::Value lists = Parse(R"({"micList":[],"cameraList":[{"id":"c","name":"n"}]})");
  Bus::PublishAsync(EVT_DEVICE_LIST_CHANGED, lists, nullptr);
  EXPECT_EQ(Await(200, 0)["data"], lists);

  Bus::Publish(CMD_START_LIVE, std::make_shared<bool>(true), nullptr);
  Bus::PublishAsync(EVT_SERVER_STATES, std::vector<ServerState>{{"a", true, 1798000000000, 4096}}, nullptr);
  Bus::PublishAsync(EVT_VIDEO_FPS, 25, nullptr);
  Bus::PublishAsync(EVT_VIDEO_BITRATE, 312.5, nullptr);
  // Reports of two servers' publishers add up.
  Bus::PublishAsync(EVT_SERVER_PICTURES_DROPPED, 3u, nullptr);
  Bus::PublishAsync(EVT_SERVER_PICTURES_DROPPED, 4u, nullptr);
  ASSERT_TRUE(WaitFor([&] {
    auto info = Of(202, 0);
    return !info.empty() && info.back().envelope["data"]["fps"].asInt() == 25 &&
           info.back().envelope["data"]["droppedPictures"].asInt() == 7 &&
           info.back().envelope["data"]["servers"].size() == 1;
  }));
  EXPECT_EQ(Of(202, 0).back().envelope["data"],
            Parse(R"({"codeRate":312.5,"fps":25,"cpu":0,"memory":0.0,"droppedPictures":7,)"
                  R"("encoderDroppedPictures":0,"encoderStep":0,)"
                  R"("servers":[{"serverId":"a","connected":true,"since":1798000000000,"sentBytes":4096}]})"));
}

// Pushes leave in the order their events came, as the replies of one connection do: the results
// of lists checked one after another reach the front end in the order the lists were sent.
TEST_F(WebFrontendTest, PushesOfOneThreadLeaveInTheOrderTheyWereMade) {
  constexpr int kLists = 200;
  for (int i = 0; i < kLists; ++i)
    Bus::Publish(CHECK_SERVER_RESULT, true,
                 std::vector<InUseStreamServerInfo>{{"s" + std::to_string(i), "rtmp://h/live/x"}});
  ASSERT_TRUE(WaitFor([&] { return Of(101, 0).size() == kLists; }));
  std::vector<std::string> order;
  for (const auto& push : Of(101, 0)) order.push_back(push.envelope["data"][0]["serverId"].asString());
  for (int i = 0; i < kLists; ++i) ASSERT_EQ(order[i], "s" + std::to_string(i)) << "push " << i;
}

// The pictures the encoder could not take are told beside the ones a slow server cost, each in its
// own member: the encoder's running total as its latest report gives it (a report overtaken on
// the pool by a later one changes nothing), kept after the live's end as the servers' count is.
TEST_F(WebFrontendTest, PicturesLostBeforeTheStreamAreToldApartFromASlowServersDrops) {
  const auto lost = [this] {
    const auto info = Of(202, 0);
    const Json::Value data = info.empty() ? Json::Value() : info.back().envelope["data"];
    return std::make_pair(data["encoderDroppedPictures"].asInt(), data["droppedPictures"].asInt());
  };
  Bus::Publish(CMD_START_LIVE, std::make_shared<bool>(true), nullptr);
  Bus::PublishAsync(EVT_FRAME_COUNTS, 250u, 12u);
  Bus::PublishAsync(EVT_SERVER_PICTURES_DROPPED, 5u, nullptr);
  ASSERT_TRUE(WaitFor([&] { return lost() == std::make_pair(12, 5); })) << lost().first;
  // Holds over the pushes that follow, each built after the reports.
  const auto settles_at = [&](std::pair<int, int> expected) {
    if (!WaitFor([&] { return lost() == expected; })) return false;
    const size_t pushed = Of(202, 0).size();
    return WaitFor([&] { return Of(202, 0).size() >= pushed + 2; }) && lost() == expected;
  };
  Bus::Dispatch(EVT_FRAME_COUNTS, 275u, 20u);
  Bus::Dispatch(EVT_FRAME_COUNTS, 260u, 15u);  // the report before, come late
  EXPECT_TRUE(settles_at({20, 5})) << lost().first;
  Bus::Publish(CMD_STOP_LIVE, std::make_shared<bool>(true), nullptr);
  Bus::Dispatch(EVT_FRAME_COUNTS, 280u, 23u);  // the encoder's counts at the live's end
  EXPECT_TRUE(settles_at({23, 5})) << lost().first;
}

// The encoder's light step is told as its latest change gives it (a report overtaken on the pool
// by a later one changes nothing), and kept over the live's end, as the encoder keeps it.
TEST_F(WebFrontendTest, TheEncodersLightStepIsToldAsItsLatestChangeGivesIt) {
  const auto step = [this] {
    const auto info = Of(202, 0);
    return info.empty() ? -1 : info.back().envelope["data"]["encoderStep"].asInt();
  };
  ASSERT_TRUE(WaitFor([&] { return step() == 0; }));
  Bus::Publish(CMD_START_LIVE, std::make_shared<bool>(true), nullptr);
  Bus::Dispatch(EVT_VIDEO_ENCODER_STEP, 1, 0u);
  Bus::Dispatch(EVT_VIDEO_ENCODER_STEP, 3, 2u);
  Bus::Dispatch(EVT_VIDEO_ENCODER_STEP, 2, 1u);  // the change before, come late
  ASSERT_TRUE(WaitFor([&] { return step() == 3; }));
  Bus::Publish(CMD_STOP_LIVE, std::make_shared<bool>(true), nullptr);
  const size_t pushed = Of(202, 0).size();
  ASSERT_TRUE(WaitFor([&] { return Of(202, 0).size() >= pushed + 2; }));
  EXPECT_EQ(step(), 3);
}

// The encoder's rates are the live's: a stop, a give-up or a start that failed shows 0 from the
// next push on, also when a report still on its way arrives after it.
TEST_F(WebFrontendTest, RatesReadZeroFromTheFirstPushAfterTheLiveEnds) {
  struct Case {
    const char* name;
    std::function<void()> end;
  } cases[] = {
      {"stop", [] { Bus::Publish(CMD_STOP_LIVE, std::make_shared<bool>(false), nullptr); }},
      {"give-up", [this] {
         const size_t before = Of(204, 0).size();
         Bus::PublishAsync(EVT_LIVE_STOPPED, 1, nullptr);
         ASSERT_TRUE(WaitFor([&] { return Of(204, 0).size() > before; }));
       }},
      {"failed start", [] { Bus::Publish(CMD_START_LIVE, std::make_shared<bool>(false), nullptr); }},
  };
  const auto rates = [this](size_t index) {
    const Json::Value data = Of(202, 0)[index].envelope["data"];
    return std::make_pair(data["fps"].asInt(), data["codeRate"].asDouble());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bus::Publish(CMD_START_LIVE, std::make_shared<bool>(true), nullptr);
    Bus::PublishAsync(EVT_VIDEO_FPS, 25, nullptr);
    Bus::PublishAsync(EVT_VIDEO_BITRATE, 312.5, nullptr);
    ASSERT_TRUE(WaitFor([&] {
      const size_t n = Of(202, 0).size();
      return n > 0 && rates(n - 1) == std::make_pair(25, 312.5);
    }));
    c.end();
    const size_t ended = Of(202, 0).size();
    Bus::PublishAsync(EVT_VIDEO_FPS, 24, nullptr);
    Bus::PublishAsync(EVT_VIDEO_BITRATE, 300.0, nullptr);
    ASSERT_TRUE(WaitFor([&] { return Of(202, 0).size() >= ended + 2; }));
    EXPECT_EQ(rates(ended), std::make_pair(0, 0.0));
    EXPECT_EQ(rates(ended + 1), std::make_pair(0, 0.0));
  }
}

// The end of a live that comes after a newer live was taken ends nothing: no push 204, and the
// rates go on; so does the RTP output's own stop, which names no live. The newer live's own end
// pushes 204.
TEST_F(WebFrontendTest, ALateEndOfAnEarlierLivePushesNoStop) {
  Bus::Publish(EVT_LIVE_STARTED, 1, nullptr);
  Bus::Publish(EVT_LIVE_STARTED, 2, nullptr);
  Bus::Publish(CMD_START_LIVE, std::make_shared<bool>(true), nullptr);
  Bus::Dispatch(EVT_LIVE_STOPPED, 1, nullptr);
  Bus::Dispatch(CMD_STOP_LIVE, Bus::Empty{}, Bus::Empty{});
  Bus::PublishAsync(EVT_VIDEO_FPS, 25, nullptr);
  ASSERT_TRUE(WaitFor([&] {
    auto info = Of(202, 0);
    return !info.empty() && info.back().envelope["data"]["fps"].asInt() == 25;
  }));
  EXPECT_TRUE(Of(204, 0).empty());
  Bus::PublishAsync(EVT_LIVE_STOPPED, 2, nullptr);
  EXPECT_EQ(Await(204, 0)["data"], Parse(R"({"state":3})"));
}

TEST_F(WebFrontendTest, QualityCommandComesBeforeItsReportAndThemeSwitchesEverySourceOff) {
  // One log of everything the requests cause: commands, reports and replies.
  std::vector<std::string> order;
  std::mutex orderMutex;
  auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(orderMutex);
    order.push_back(what);
  };
  // A command handler gives what its request should send only afterwards time to come too early.
  auto noteAfterAPause = [&](const std::string& what) {
    std::size_t entered;
    {
      std::lock_guard<std::mutex> lock(orderMutex);
      entered = order.size();
    }
    WaitFor([&] {
      std::lock_guard<std::mutex> lock(orderMutex);
      return order.size() > entered;
    }, std::chrono::milliseconds(300));
    note(what);
  };
  Bus::Subscribe(CMD_SWITCH_STREAM_QUALITY, [&](StreamQualityMsg q, std::nullptr_t) {
    noteAfterAPause("quality " + std::to_string(q));
  });
  Bus::Subscribe(CMD_LIVE_THEME, [&](const LiveTheme& t, std::nullptr_t) {
    noteAfterAPause("theme " + t.liveTitle);
  });
  Bus::Subscribe(CMD_MICROPHONE_ENABLE, [&](bool on, std::nullptr_t) { note(on ? "mic on" : "mic off"); });
  Bus::Subscribe(CMD_DESKTOP_ENABLE, [&](bool on, std::nullptr_t) { note(on ? "desk on" : "desk off"); });
  Bus::Subscribe(CMD_CAMERA_ENABLE, [&](bool on, std::nullptr_t) { note(on ? "cam on" : "cam off"); });
  Bus::Subscribe(REPORT_USER_ACTION, [&](const char* action, Bus::Empty) {
    note(std::string("report ") + action);
  });
  Bus::Subscribe(WS_SEND_MSG, [&](uint64_t, const std::shared_ptr<WSSendMsg>& msg) {
    note("reply " + std::to_string(Parse(msg->payload)["type"].asInt()));
  });
  // The log once it holds `count` entries, emptied for the next request.
  auto taken = [&](std::size_t count) {
    WaitFor([&] {
      std::lock_guard<std::mutex> lock(orderMutex);
      return order.size() >= count;
    });
    std::lock_guard<std::mutex> lock(orderMutex);
    std::vector<std::string> copy = order;
    order.clear();
    return copy;
  };

  // Handled on this thread, so the pool's workers are free to pass on whatever comes early.
  Deliver(3, Frame(111, R"({"streamQuality":2})"));
  std::vector<std::string> quality = taken(3);
  ASSERT_EQ(quality.size(), 3u);
  EXPECT_EQ(quality[0], "quality 2");
  // The report and the reply are queued in that order, but may be handled on two workers.
  std::sort(quality.begin() + 1, quality.end());
  EXPECT_EQ(quality, (std::vector<std::string>{"quality 2", "reply 111", "report HDQuality"}));

  Deliver(3, Frame(102, R"({"liveTitle":"T","userName":"U"})"));
  // The reply does not wait for the theme's handlers (the poster drawn): it comes before them.
  EXPECT_EQ(taken(5),
            (std::vector<std::string>{"mic off", "desk off", "cam off", "reply 102", "theme T"}));
  EXPECT_EQ(Actions(), std::vector<std::string>{"HDQuality"});  // the theme reports nothing
}

}  // namespace
