// The liveness check against a real nginx and a loopback listener that never answers.
#include "service/output/server_check_helper.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "service/output/rtmp_server_entry.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/runtime_fixture.h"

namespace corvane_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Accepts connections on `address`:`port` (0: any free port) and never answers.
class Silent {
 public:
  explicit Silent(const char* address = "127.0.0.1", uint16_t port = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, address, &addr.sin_addr);
    addr.sin_port = htons(port);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 16);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        clients_.push_back(c);
        ++accepted_;
      }
    });
  }
  ~Silent() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (int c : clients_) close(c);
  }
  bool Bound() const { return bound_; }
  int Accepted() const { return accepted_; }
  uint16_t Port() const { return port_; }

 private:
  int fd_;
  bool bound_ = false;
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<int> clients_;  // the accepting thread's, then the destructor's
  std::atomic<int> accepted_{0};
};

class ServerCheckHelperTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    Config().Remove("server_check.api");
    Config().Remove("server_check.transfer_timeout");
  }
  ServerCheckHelper& helper = ServerCheckHelper::Instance();
};

TEST_F(ServerCheckHelperTest, OnlyTheLivenessPageAnsweringCountsAsAlive) {
  NginxPeer server;
  Silent silent;
  EXPECT_TRUE(helper.CheckServer("127.0.0.1", server.HttpPort()));
  server.SetAlive(false);
  EXPECT_FALSE(helper.CheckServer("127.0.0.1", server.HttpPort()));  // 404
  // Read at every check: another page that is there.
  Config().SetString("server_check.api", "probe.html");
  EXPECT_TRUE(helper.CheckServer("127.0.0.1", server.HttpPort()));
  Config().Remove("server_check.api");
  const auto start = Clock::now();
  EXPECT_FALSE(helper.CheckServer("127.0.0.1", silent.Port()));  // bounded by the time-outs
  EXPECT_LT(Clock::now() - start, 10s);
}

// The address comes from the front end; none of these may steer the request to another host,
// port or page, although each would reach the live page if it went into the URL as it stands.
TEST_F(ServerCheckHelperTest, AddressThatIsNotAHostIsRefused) {
  NginxPeer server;
  const std::string port = std::to_string(server.HttpPort());
  for (const std::string& address :
       {std::string("user@127.0.0.1"), "127.0.0.1:" + port + "/alive.html?", "127.0.0.1:" + port + "/alive.html#",
        std::string("127.0.0.1/"), std::string(""), std::string("127.0.0.1 ")}) {
    SCOPED_TRACE(address);
    EXPECT_FALSE(helper.CheckServer(address, server.HttpPort()));
  }
  EXPECT_TRUE(helper.CheckServer("localhost", server.HttpPort()));
}

TEST_F(ServerCheckHelperTest, AnyServerAnswersWithTheFirstAddressThatIsAlive) {
  NginxPeer server;
  // 127.0.0.2 on the server's own port: nginx listens on 127.0.0.1 only.
  Silent hanging("127.0.0.2", server.HttpPort());
  ASSERT_TRUE(hanging.Bound());
  Config().SetInt("server_check.transfer_timeout", 20);
  std::string ip = "unchanged";
  auto start = Clock::now();
  EXPECT_TRUE(helper.CheckAnyServer({"127.0.0.2", "127.0.0.1"}, server.HttpPort(), ip));
  EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_LT(Clock::now() - start, 10s) << "waited for the hanging address";

  struct Case {
    const char* name;
    std::vector<std::string> ips;
  };
  server.SetAlive(false);
  Config().Remove("server_check.transfer_timeout");
  for (const Case& c : {Case{"no address", {}}, Case{"every address fails", {"127.0.0.1", "127.0.0.3", "bad@127.0.0.1"}}}) {
    SCOPED_TRACE(c.name);
    ip = "unchanged";
    start = Clock::now();
    EXPECT_FALSE(helper.CheckAnyServer(c.ips, server.HttpPort(), ip));
    EXPECT_EQ(ip, "unchanged");
    EXPECT_LT(Clock::now() - start, 30s) << "did not end at the last failure";
  }
}

// Nine addresses that never answer: eight are asked at once, the ninth only once a worker is
// free, that is when the first requests have timed out.
TEST_F(ServerCheckHelperTest, AtMostEightAddressesAreAskedAtOnce) {
  constexpr int kTimeout = 6;  // seconds per request: the window in which the ninth must wait
  Config().SetInt("server_check.transfer_timeout", kTimeout);
  Silent first("127.0.0.11");
  ASSERT_TRUE(first.Bound());
  std::vector<std::unique_ptr<Silent>> silent;
  std::vector<std::string> ips{"127.0.0.11"};
  for (int i = 12; i <= 19; ++i) {
    ips.push_back("127.0.0." + std::to_string(i));
    silent.push_back(std::make_unique<Silent>(ips.back().c_str(), first.Port()));
    ASSERT_TRUE(silent.back()->Bound());
  }
  auto accepted = [&] {
    int sum = first.Accepted();
    for (const auto& one : silent) sum += one->Accepted();
    return sum;
  };
  std::string ip;
  const auto start = Clock::now();
  std::thread checking([&] { EXPECT_FALSE(helper.CheckAnyServer(ips, first.Port(), ip)); });
  EXPECT_TRUE(WaitFor([&] { return accepted() >= 8; }, std::chrono::seconds(kTimeout - 2)));
  // Well inside the first requests' time-out: the ninth is still waiting for a worker.
  std::this_thread::sleep_until(start + std::chrono::seconds(kTimeout - 1));
  const int atOnce = accepted();
  // No request can have ended before its time-out: a later look proves nothing.
  const bool inTime = Clock::now() < start + std::chrono::seconds(kTimeout);
  checking.join();
  EXPECT_EQ(accepted(), 9) << "the ninth address was never asked";
  if (!inTime) GTEST_SKIP() << "the machine was too slow to look inside the window";
  EXPECT_EQ(atOnce, 8);
}

TEST(ServerUrlTest, AnIpv6AddressStandsInBracketsBeforeItsPort) {
  struct Case {
    const char* ip;
    const char* url;
  } cases[] = {
      {"127.0.0.1", "rtmp://127.0.0.1:1935/live/abc"},
      {"media.example", "rtmp://media.example:1935/live/abc"},
      {"::1", "rtmp://[::1]:1935/live/abc"},
      {"fe80::1:2", "rtmp://[fe80::1:2]:1935/live/abc"},
  };
  for (const Case& c : cases) {
    RtmpServerEntry entry;
    entry.ip = c.ip;
    entry.rtmpPort = 1935;
    entry.path = "/live/abc";
    EXPECT_EQ(entry.BuildUrl(), c.url);
  }
}

}  // namespace
}  // namespace corvane_test
