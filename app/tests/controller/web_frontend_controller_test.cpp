// The front-end protocol on the real bus: frames go in as the WebSocket controller posts them
// (WS_RECV_MSG), replies and pushes come out as it would send them (WS_SEND_MSG,
// WS_BROADCAST_SIGNAL), and recording handlers stand where the media services will be.
#include "controller/web_frontend_controller.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <atomic>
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
    auto record = [this](uint64_t connection, const std::shared_ptr<WSSendMsg>& msg) {
      Json::Value envelope;
      Json::Reader().parse(msg->payload, envelope);
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.push_back({connection, envelope});
    };
    Bus::Subscribe(WS_SEND_MSG, record);
    Bus::Subscribe(WS_BROADCAST_SIGNAL, [record](std::nullptr_t, const std::shared_ptr<WSSendMsg>& msg) {
      record(0, msg);
    });
    Bus::Subscribe(REPORT_USER_ACTION, [this](const char* action, Bus::Empty) {
      std::lock_guard<std::mutex> lock(mutex_);
      actions_.push_back(action);
    });
    controller_ = std::make_shared<WebFrontendController>();
    controller_->RegisterMsgHandler();
  }

  void TearDown() override {
    Vorlan::GetTimer()->RemoveTask("HeartbeatCheck");
    Vorlan::GetTimer()->RemoveTask("refreshRunningInfotimer");
    RuntimeTest::TearDown();
  }

  static void Send(uint64_t connection, int type, const std::string& data) {
    Bus::PublishAsync(WS_RECV_MSG, connection,
                      "{\"type\":" + std::to_string(type) +
                          ",\"code\":0,\"message\":\"\",\"timestamp\":0,\"data\":" + data + "}");
  }

  // The messages sent so far of `type` (pushes included when `connection` is 0).
  std::vector<Sent> Of(int type, uint64_t connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Sent> found;
    for (const auto& s : sent_) {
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

  std::vector<std::string> Actions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return actions_;
  }

  static Json::Value Parse(const std::string& text) {
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
  }

  std::shared_ptr<WebFrontendController> controller_;
  std::mutex mutex_;
  std::vector<Sent> sent_;              // guarded by mutex_
  std::vector<std::string> actions_;    // guarded by mutex_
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
  uint64_t connection = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++connection;
    Send(connection, c.type, c.data);
    Json::Value reply = Await(c.type, connection);
    EXPECT_EQ(reply["code"].asInt(), c.code);
    EXPECT_EQ(reply["message"].asString(), "");
    EXPECT_EQ(reply["data"], Parse(c.replyData)) << reply.toStyledString();
    EXPECT_GT(reply["timestamp"].asInt64(), 1600000000000LL);
    EXPECT_TRUE(Of(c.type, connection + 1).empty());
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
  for (const auto& frame : frames) Bus::PublishAsync(WS_RECV_MSG, uint64_t{7}, frame);
  Send(7, 1, "{}");  // the fence: handled after every frame above
  Await(1, 7);
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<int> replied;
  for (const auto& s : sent_) {
    if (s.connection == 7) replied.push_back(s.envelope["type"].asInt());
  }
  EXPECT_EQ(replied, std::vector<int>{1});
}

TEST_F(WebFrontendTest, CreateLiveStoresTheFirstIdAndTheStreamType) {
  struct Step {
    const char* name;
    std::string data;
    std::string reply;
    int streamType;  // the configuration afterwards
  } steps[] = {
      {"first id, RTP", R"({"liveId":"A1","streamType":1})", R"({"liveId":"","streamType":1})", 1},
      {"another id", R"({"liveId":"B2","streamType":0})", R"({"liveId":"B2"})", 1},
      {"first id again, RTMP", R"({"liveId":"A1","streamType":0})", R"({"liveId":"","streamType":0})", 0},
      {"stream type out of range", R"({"liveId":"A1","streamType":-1})", R"({"liveId":""})", 0},
      {"id that is not a token", R"({"liveId":"../x?y"})", "{}", 0},
  };
  uint64_t connection = 20;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    Send(++connection, 100, step.data);
    Json::Value reply = Await(100, connection);
    EXPECT_EQ(reply["data"], Parse(step.reply));
    EXPECT_EQ(Config().GetInt("streamType"), step.streamType);
  }
  EXPECT_EQ(Of(100, connection).front().envelope["code"].asInt(), 0);  // the refused id

  Config().SetInt("test_config.streamType", 1);
  Send(++connection, 100, R"({"liveId":"A1","streamType":0})");
  EXPECT_EQ(Await(100, connection)["data"], Parse(R"({"liveId":"","streamType":1})"));
  EXPECT_EQ(Config().GetInt("streamType"), 1);
}

TEST_F(WebFrontendTest, ServerListBecomesTheStartParameterAndTheDeviceListsReply) {
  std::vector<StreamStartParam> published;
  std::mutex publishedMutex;
  Bus::Subscribe(CMD_STREAM_SERVERS_INFO, [&](const StreamStartParam& p, std::nullptr_t) {
    std::lock_guard<std::mutex> lock(publishedMutex);
    published.push_back(p);
  });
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
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(publishedMutex);
    return !published.empty();
  }));
  const StreamStartParam& param = published.front();
  ASSERT_EQ(param.rtmpServers.size(), 2u);
  EXPECT_EQ(param.rtmpServers[0].ips, (std::vector<std::string>{"10.0.0.1", "media.example"}));
  EXPECT_EQ(param.rtmpServers[1].rtmpPort, 4464);  // the low 16 bits of 70000
  ASSERT_EQ(param.rtpServers.size(), 1u);
  EXPECT_EQ(param.rtpServers[0].id, "s3");
  EXPECT_EQ(param.rtpServers[0].rtpPort, 12000);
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
  Bus::PublishAsync(EVT_LIVE_STOPPED, Bus::Empty{}, Bus::Empty{});
  EXPECT_EQ(Await(204, 0)["data"], Parse(R"({"state":3})"));
  Json::Value lists = Parse(R"({"micList":[],"cameraList":[{"id":"c","name":"n"}]})");
  Bus::PublishAsync(EVT_DEVICE_LIST_CHANGED, lists, nullptr);
  EXPECT_EQ(Await(200, 0)["data"], lists);

  Bus::PublishAsync(EVT_VIDEO_FPS, 25, nullptr);
  Bus::PublishAsync(EVT_VIDEO_BITRATE, 312.5, nullptr);
  ASSERT_TRUE(WaitFor([&] {
    auto info = Of(202, 0);
    return !info.empty() && info.back().envelope["data"]["fps"].asInt() == 25;
  }));
  EXPECT_EQ(Of(202, 0).back().envelope["data"],
            Parse(R"({"codeRate":312.5,"fps":25,"cpu":0,"memory":0.0})"));
}

TEST_F(WebFrontendTest, QualityCommandComesBeforeItsReportAndThemeSwitchesEverySourceOff) {
  std::vector<std::string> order;
  std::mutex orderMutex;
  auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(orderMutex);
    order.push_back(what);
  };
  Bus::Subscribe(CMD_SWITCH_STREAM_QUALITY, [&](StreamQualityMsg q, std::nullptr_t) {
    note("quality " + std::to_string(q));
  });
  Bus::Subscribe(CMD_LIVE_THEME, [&](const LiveTheme& t, std::nullptr_t) { note("theme " + t.liveTitle); });
  Bus::Subscribe(CMD_MICROPHONE_ENABLE, [&](bool on, std::nullptr_t) { note(on ? "mic on" : "mic off"); });
  Bus::Subscribe(CMD_DESKTOP_ENABLE, [&](bool on, std::nullptr_t) { note(on ? "desk on" : "desk off"); });
  Bus::Subscribe(CMD_CAMERA_ENABLE, [&](bool on, std::nullptr_t) { note(on ? "cam on" : "cam off"); });

  Send(3, 111, R"({"streamQuality":2})");
  Await(111, 3);
  Send(3, 102, R"({"liveTitle":"T","userName":"U"})");
  Await(102, 3);
  ASSERT_TRUE(WaitFor([&] { return Actions().size() == 1; }));
  EXPECT_EQ(Actions(), std::vector<std::string>{"HDQuality"});
  std::lock_guard<std::mutex> lock(orderMutex);
  EXPECT_EQ(order, (std::vector<std::string>{"quality 2", "theme T", "mic off", "desk off", "cam off"}));
}

}  // namespace
