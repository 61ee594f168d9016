// The adapter against a loopback port that refuses every connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "strevo/rtmp_push_adapter.h"

namespace {

using namespace std::chrono_literals;

// A loopback port bound but not listening: connecting to it is refused.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() {
    if (fd_ >= 0) close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct CountingCallback : StreamRtmpPushCallback {
  void OnRtmpConnected() override { ++connected; }
  void OnRtmpReconnecting(int) override {}
  void OnRtmpDisconnect() override {}
  void OnRtmpStatusEvent(int, int) override {}
  void OnRtmpKeyFrameWanted() override { ++keyWanted; }
  void OnRtmpCongestion(int) override { ++congestion; }
  void OnRtmpPicturesDropped(int count) override { dropped += count; }
  std::atomic<int> connected{0}, keyWanted{0}, congestion{0}, dropped{0};
};

std::vector<uint8_t> Picture(bool key) {
  if (key)
    return {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1e, 0xda, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80,
            0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33};
  return {0, 0, 0, 1, 0x41, 0x9a, 0x02, 0x04, 0x11};
}

// While no session stands, nothing is being sent: the pictures that come meanwhile are no
// congestion, and no key picture is asked of the encoder for them.
TEST(RtmpPushAdapterTest, PicturesWhileNotConnectedAskNoKeyPicture) {
  RefusingPort port;
  ASSERT_GT(port.Port(), 0);
  CountingCallback callback;
  {
    AnyRtmpPushAdapter adapter(callback, "rtmp://127.0.0.1:" + std::to_string(port.Port()) + "/live/s",
                               1000);
    adapter.SetVideoParameter(64, 64, 500, 25);
    EXPECT_FALSE(adapter.StartPublish());
    // Longer than the queue's time bound, measured by the clock, however slow the machine is.
    const auto start = std::chrono::steady_clock::now();
    uint32_t pts = 0;
    for (int i = 0; std::chrono::steady_clock::now() - start < 1500ms; ++i, pts += 40) {
      std::vector<uint8_t> unit = Picture(i % 100 == 0);
      adapter.SetH264Data(unit.data(), static_cast<int>(unit.size()), pts, true);
      std::vector<uint8_t> sound(16, 0x21);
      adapter.SetAacData(sound.data(), static_cast<int>(sound.size()), pts);
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_EQ(callback.connected, 0);
  EXPECT_EQ(callback.keyWanted, 0);
  EXPECT_EQ(callback.congestion, 0);
  EXPECT_EQ(callback.dropped, 0);
}

}  // namespace
