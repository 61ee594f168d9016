// One RtmpPublisher over a fake library and liveness page: when it publishes, when its checks
// reconnect it, and that units reach the library once it is connected.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "service/output/rtmp_publisher.h"
#include "tests/service/output/fake_rtmp_adapter.h"
#include "tests/support/runtime_fixture.h"

namespace corvane_test {
namespace {

using namespace std::chrono_literals;

class RtmpPublisherTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    Config().SetInt("server_check.interval", 3600);  // the checks run when the test says so
  }
  void TearDown() override {
    Config().Remove("server_check.interval");
    RuntimeTest::TearDown();
  }

  std::shared_ptr<RtmpPublisher> Make() {
    auto publisher = std::make_shared<RtmpPublisher>(RtmpServerEntry{"s", "10.0.0.1", 1935, "/live/x", 80, 0},
                                                     server.Links());
    publisher->Init();
    return publisher;
  }

  static void SendUnits(AbstractPublisher& publisher) {
    auto unit = std::make_shared<StreamData>();
    unit->data = {0, 0, 0, 1, 0x65, 1, 2, 3};
    publisher.SetH264Data(unit);
    publisher.SetAacData(unit);
  }

  FakeRtmpServer server;
};

// A check finds the page while nothing is connected; the start that follows must still open the
// gate: the publisher counts as connected once the library says a connection stands.
TEST_F(RtmpPublisherTest, StartAfterACheckHandsTheUnitsToTheLibrary) {
  auto publisher = Make();
  publisher->CheckRTMPServer();
  ASSERT_TRUE(publisher->Start());
  SendUnits(*publisher);
  EXPECT_EQ(server.units, 2);
  EXPECT_EQ(server.publishing, 1);
}

// Checks of a publisher that was never started find the page and leave the server alone.
TEST_F(RtmpPublisherTest, ChecksBeforeTheStartPublishNothing) {
  auto publisher = Make();
  for (int i = 0; i < 3; ++i) publisher->CheckRTMPServer();
  EXPECT_TRUE(publisher->IsServerOnline());
  EXPECT_EQ(server.publishing, 0);
  EXPECT_EQ(server.made, 1);
}

// A check that finds the library not connected waits while a start connects; once it has the
// publisher, the start's connection stands and is kept.
TEST_F(RtmpPublisherTest, CheckBehindAStartKeepsTheConnectionTheStartMade) {
  auto publisher = Make();
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  server.onStart = [&] {
    if (!first.exchange(false)) return;
    entered.set_value();
    released.wait();
  };
  std::future<bool> started = std::async(std::launch::async, [&] { return publisher->Start(); });
  entered.get_future().wait();
  std::thread check([&] { publisher->CheckRTMPServer(); });
  std::this_thread::sleep_for(200ms);  // the check is waiting behind the start
  release.set_value();
  EXPECT_TRUE(started.get());
  check.join();
  EXPECT_EQ(server.made, 1) << "the check replaced the connection the start had just made";
  EXPECT_EQ(server.publishing, 1);
  SendUnits(*publisher);
  EXPECT_EQ(server.units, 2);
}

// A started publisher whose library lost the connection is made again by the next check that
// finds the page; while the page is gone, no check reconnects.
TEST_F(RtmpPublisherTest, StartedPublisherIsReconnectedByTheCheckThatFindsThePage) {
  auto publisher = Make();
  ASSERT_TRUE(publisher->Start());
  server.Drop();
  SendUnits(*publisher);
  EXPECT_EQ(server.units, 0) << "units passed a lost connection";
  server.page = false;
  publisher->CheckRTMPServer();
  EXPECT_EQ(server.made, 1);
  server.page = true;
  publisher->CheckRTMPServer();
  EXPECT_EQ(server.made, 2);
  EXPECT_EQ(server.publishing, 1);
  SendUnits(*publisher);
  EXPECT_EQ(server.units, 2);
}

}  // namespace
}  // namespace corvane_test
