// The WebSocket controller on the real runtime and bus, a test connection standing where the
// component's is and the test's thread where the component's I/O thread is: which frames are
// heartbeats handled at once, what a receive costs that thread, and what a connection whose
// refusals pile up gets; and the bit-string form in which binary frames reach the log.
#include "controller/websocket_server_controller.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bus/topics.h"
#include "tests/support/runtime_fixture.h"

namespace {

using corvane_test::RuntimeTest;

// Keeps what the controller sends on it and how it was closed.
class TestConnection : public Vorlan::Http::WebsocketConnection {
 public:
  explicit TestConnection(uint64_t id) : id_(id) {}
  Vorlan::Http::HeaderMap GetRequestHeaders() const override { return {}; }
  void SetResponseHeader(const std::string&, const std::string&) override {}
  void SendText(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(text);
  }
  void SendBinary(const void*, std::size_t) override {}
  uint64_t GetId() const override { return id_; }
  void Close(uint16_t status, const std::string& reason) override {
    std::lock_guard<std::mutex> lock(mutex_);
    closes_.emplace_back(status, reason);
  }

  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::vector<std::pair<uint16_t, std::string>> Closes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closes_;
  }

 private:
  const uint64_t id_;
  std::mutex mutex_;
  std::vector<std::string> sent_;                          // guarded by mutex_
  std::vector<std::pair<uint16_t, std::string>> closes_;  // guarded by mutex_
};

// What reached WS_RECV_MSG, and on which thread; a gate can hold the handler.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::thread::id>> frames;  // guarded by mutex
  bool held = false;                                            // guarded by mutex
  int inside = 0;                                               // guarded by mutex
};

class WebsocketControllerTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    auto received = received_;
    Bus::Subscribe(WS_RECV_MSG, [received](uint64_t, const std::string& text) {
      std::unique_lock<std::mutex> lock(received->mutex);
      received->frames.emplace_back(text, std::this_thread::get_id());
      ++received->inside;
      received->changed.notify_all();
      received->changed.wait(lock, [&] { return !received->held; });
      --received->inside;
    });
    controller_ = std::make_shared<WebsocketServerController>();
    controller_->HandleConnect("websocket1", "/signal", connection_);
  }

  void TearDown() override {
    Hold(false);
    WaitFor([&] {
      std::lock_guard<std::mutex> lock(received_->mutex);
      return received_->inside == 0;
    });
    controller_->HandleClose("websocket1", "/signal", connection_);
    RuntimeTest::TearDown();
  }

  void Receive(const std::string& text) {
    controller_->HandleRecv("websocket1", "/signal", connection_, text, false);
  }

  void Hold(bool held) {
    std::lock_guard<std::mutex> lock(received_->mutex);
    received_->held = held;
    received_->changed.notify_all();
  }

  std::vector<std::pair<std::string, std::thread::id>> Frames() {
    std::lock_guard<std::mutex> lock(received_->mutex);
    return received_->frames;
  }

  static std::string Envelope(const std::string& type, const std::string& data = "{}") {
    return "{\"type\":" + type + ",\"code\":0,\"message\":\"\",\"data\":" + data +
           ",\"timestamp\":0}";
  }

  // A list of numbers of about `bytes`: the costliest kind of JSON to parse.
  static std::string Numbers(std::size_t bytes) {
    std::string list = "[";
    while (list.size() < bytes) list += "1234,";
    return list + "0]";
  }

  std::shared_ptr<Received> received_ = std::make_shared<Received>();
  std::shared_ptr<TestConnection> connection_ = std::make_shared<TestConnection>(41);
  std::shared_ptr<WebsocketServerController> controller_;
};

TEST_F(WebsocketControllerTest, HeartbeatsAreHandledAtOnceOnTheReceivingThread) {
  const std::string big(64 * 1024, 'x');
  const std::string pad = "\"" + big + "\"";
  const struct {
    const char* what;
    std::string frame;
    bool heartbeat;
    bool handedAsSent;  // else a heartbeat envelope of its own stands for it
  } cases[] = {
      {"short", Envelope("0"), true, true},
      {"short, spaced", " \r\n\t{ \"type\" :\t0 ,\"code\":0,\"message\":\"\",\"data\":{},"
                        "\"timestamp\":0}", true, true},
      {"short, type last", "{\"data\":{},\"code\":0,\"message\":\"\",\"timestamp\":0,\"type\":0}",
       true, true},
      {"short, type escaped", "{\"\\u0074ype\":0,\"code\":0,\"message\":\"\",\"data\":{},"
                              "\"timestamp\":0}", true, true},
      {"short, a member missing", "{\"type\":0,\"data\":{}}", true, true},
      {"long", Envelope("0", pad), true, false},
      {"long, spaced", "\n{\n  \"type\" : 0,\n  \"data\": " + pad + "}", true, false},
      {"long, type closes the object", "{\"type\":0}" + big, true, false},
      {"long, type last", "{\"data\":" + pad + ",\"type\":0}", false, false},
      {"long, type escaped", "{\"\\u0074ype\":0,\"data\":" + pad + "}", false, false},
      {"long, type 0.0", Envelope("0.0", pad), false, false},
      {"long, type -0", Envelope("-0", pad), true, false},
      {"long, type 00", Envelope("00", pad), false, false},
      {"long, type 0e0", Envelope("0e0", pad), false, false},
      {"long, type \"0\"", Envelope("\"0\"", pad), false, false},
      {"long, type 10", Envelope("10", pad), false, false},
      {"long, types", "{\"types\":0,\"data\":" + pad + "}", false, false},
      {"long, in a list", "[" + Envelope("0", pad) + "]", false, false},
      {"long, past the spaces read", std::string(200, ' ') + Envelope("0", pad), false, false},
      {"short, type 1", Envelope("1"), false, false},
      {"short, type 0 then 110", "{\"type\":0,\"code\":0,\"message\":\"\",\"data\":{},"
                                 "\"timestamp\":0,\"type\":110}", false, false},
      {"short, not JSON", "{\"type\":0,", false, false},
  };
  const auto self = std::this_thread::get_id();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = Frames().size();
    Receive(c.frame);
    ASSERT_TRUE(WaitFor([&] { return Frames().size() == before + 1; }));
    const auto got = Frames().back();
    EXPECT_EQ(got.second == self, c.heartbeat);
    if (c.heartbeat && !c.handedAsSent) {
      Json::Value envelope;
      ASSERT_TRUE(Json::Reader().parse(got.first, envelope));
      EXPECT_EQ(envelope["type"], 0);
      for (const char* member : {"code", "message", "data", "timestamp"})
        EXPECT_TRUE(envelope.isMember(member)) << member;
    } else {
      EXPECT_TRUE(got.first == c.frame) << got.first.substr(0, 80);
    }
  }
}

TEST_F(WebsocketControllerTest, ALongFrameCostsTheReceivingThreadNoParse) {
  // Against one parse of the same frame in this run: taking the frame, and refusing it once the
  // connection's waiting bytes are full, each cost the receiving thread far less.
  const std::string frame =
      "{\"type\":1,\"code\":0,\"message\":\"\",\"timestamp\":0,\"data\":" +
      Numbers(1024 * 1024 - 128) + "}";
  using Clock = std::chrono::steady_clock;
  auto timed = [](const std::function<void()>& run) {
    const auto began = Clock::now();
    run();
    return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  };
  const double parse = timed([&] {
    Json::Value value;
    Json::Reader().parse(frame, value);
  });
  Hold(true);
  std::vector<double> receives;
  for (int i = 0; i < 5; ++i) receives.push_back(timed([&] { Receive(frame); }));
  Hold(false);
  ASSERT_TRUE(WaitFor([&] { return Frames().size() == 4; }));  // 4 MiB wait at most
  ASSERT_TRUE(WaitFor([&] { return connection_->Sent().size() == 1; }));  // the refusal
  Json::Value refusal;
  ASSERT_TRUE(Json::Reader().parse(connection_->Sent()[0], refusal));
  EXPECT_EQ(refusal["type"], 1);
  EXPECT_EQ(refusal["message"], WebsocketServerController::kInboxFullMessage);
  std::printf("one parse %.1f ms; receives %.2f %.2f %.2f %.2f, refused %.2f ms\n", parse,
              receives[0], receives[1], receives[2], receives[3], receives[4]);
  for (double receive : receives) EXPECT_LT(receive, parse / 5);
}

TEST_F(WebsocketControllerTest, RefusalsPastTheirBoundCloseTheConnectionWith1008) {
  // The handler holds the connection's first frame: 1024 frames wait, the next 1024 are refused
  // with their answers waiting behind them, and one more can neither wait nor be answered.
  Hold(true);
  const auto frames = WebsocketServerController::kInboxFrames;
  const auto answers = WebsocketServerController::kInboxAnswers;
  for (std::size_t n = 0; n < frames + answers; ++n) Receive(Envelope("5", std::to_string(n)));
  EXPECT_TRUE(connection_->Closes().empty());
  Receive(Envelope("5", "\"last\""));
  const std::vector<std::pair<uint16_t, std::string>> closed = {
      {1008, WebsocketServerController::kInboxFullMessage}};
  EXPECT_EQ(connection_->Closes(), closed);
  // Later frames of the closing connection are not taken.
  Receive(Envelope("5", "\"later\""));
  Hold(false);
  ASSERT_TRUE(WaitFor([&] { return Frames().size() == frames; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Frames().size(), frames);
  // The answers left waiting could only go to a closed connection.
  EXPECT_TRUE(connection_->Sent().empty());
  EXPECT_EQ(connection_->Closes(), closed);
}

TEST(WebsocketServerControllerTest, BinaryToBitStringWritesEachByteMostSignificantBitFirst) {
  const struct {
    std::string bytes;
    std::string bits;
  } cases[] = {
      {"", ""},
      {"\x41\x0a", "0100000100001010"},
      {std::string("\x00\xff\x80\x01", 4), "00000000111111111000000000000001"},
  };
  for (const auto& c : cases) EXPECT_EQ(WebsocketServerController::BinaryToBitString(c.bytes), c.bits);
}

}  // namespace
