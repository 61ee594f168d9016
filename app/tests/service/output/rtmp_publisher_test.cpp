// One RtmpPublisher over a fake library and liveness page: when it publishes, when its checks
// reconnect it, and that units reach the library once it is connected.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>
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

// Records the reports a publisher makes to its owner.
class ReportLog : public AbstractPublishCallback {
 public:
  void OnConnected() override { Add("up"); }
  void OnDisconnected() override { Add("down"); }
  // Waits up to 10 s for the reports to be `expected`.
  std::vector<std::string> WaitFor(const std::vector<std::string>& expected) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return reports_ == expected; });
    return reports_;
  }

 private:
  void Add(const char* report) {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(report);
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> reports_;
};

// The page answers while the RTMP connection is lost: the loss is reported to the owner at once,
// as a missed page is, and the publication is made again soon after the library gives up its own
// retries (not one check interval later); its connection is reported as the server's return.
TEST_F(RtmpPublisherTest, LostConnectionIsReportedAndMadeAgainWhileThePageAnswers) {
  auto publisher = Make();
  auto owner = std::make_shared<ReportLog>();
  publisher->SetCallback(owner);
  ASSERT_TRUE(publisher->Start());
  ASSERT_TRUE(publisher->IsServerOnline());
  using Reports = std::vector<std::string>;
  ASSERT_EQ(owner->WaitFor({"up"}), Reports{"up"});  // the start's connection
  server.takes = false;
  server.Drop();
  EXPECT_EQ(owner->WaitFor({"up", "down"}), (Reports{"up", "down"}));
  EXPECT_FALSE(publisher->IsServerOnline());
  server.takes = true;
  server.GiveUp();
  EXPECT_EQ(owner->WaitFor({"up", "down", "up"}), (Reports{"up", "down", "up"}));
  EXPECT_EQ(server.made, 2);
  EXPECT_TRUE(publisher->IsServerOnline());
  SendUnits(*publisher);
  EXPECT_EQ(server.units, 2);
}

// A stopped publisher has nothing to lose: its library's loss reports nothing and makes nothing
// again, and the page alone says whether the server is online.
TEST_F(RtmpPublisherTest, LossOfAPublicationNotStartedIsNoLossOfTheServer) {
  auto publisher = Make();
  auto owner = std::make_shared<ReportLog>();
  publisher->SetCallback(owner);
  ASSERT_TRUE(publisher->Start());
  publisher->Stop();
  server.Drop();
  server.GiveUp();
  std::this_thread::sleep_for(2500ms);  // past the relink delay: nothing more may come
  // The start's connection was reported (the owner folds repeated reports away); no loss.
  EXPECT_EQ(owner->WaitFor({"up"}), std::vector<std::string>{"up"});
  EXPECT_TRUE(publisher->IsServerOnline());
  EXPECT_EQ(server.made, 1);
}

}  // namespace
}  // namespace corvane_test
