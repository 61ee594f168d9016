// The RTMP output on the real bus against real nginx-rtmp servers, fed real H.264 and AAC.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "tests/service/output/loopback_listener.h"
#include "tests/service/output/rtmp_output_test_support.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/probe.h"

namespace corvane_test {
namespace {

using namespace std::chrono_literals;

// Seconds of the longest pause between two pictures in a recording.
double LongestVideoGap(const Probe& probe) {
  double last = -1, gap = 0;
  for (const auto& p : probe.packets) {
    if (!p.video) continue;
    if (last >= 0) gap = std::max(gap, p.time - last);
    last = p.time;
  }
  return gap;
}

std::string Span(const Probe& probe) {
  if (probe.packets.empty()) return "empty recording";
  return "recording from " + std::to_string(probe.packets.front().time) + " s to " +
         std::to_string(probe.packets.back().time) + " s";
}

void ExpectWellFormed(const Probe& probe) {
  ASSERT_FALSE(probe.video.isNull());
  ASSERT_FALSE(probe.audio.isNull());
  EXPECT_EQ(probe.video["codec_name"].asString(), "h264");
  EXPECT_EQ(probe.audio["codec_name"].asString(), "aac");
  EXPECT_EQ(probe.audio["profile"].asString(), "LC");
  EXPECT_EQ(probe.audio["sample_rate"].asString(), "44100");
  EXPECT_EQ(probe.audio["channels"].asInt(), 2);
  double lastVideo = -1, lastAudio = -1;
  bool firstVideo = true;
  for (const auto& p : probe.packets) {
    double& last = p.video ? lastVideo : lastAudio;
    EXPECT_GE(p.time, last) << "timestamps step back";
    last = p.time;
    if (p.video && firstVideo) {
      EXPECT_TRUE(p.key) << "the first picture is not a key frame";
      firstVideo = false;
    }
  }
}

// Waits until nginx has closed the stream's sessions, so the recordings are complete.
std::vector<std::string> FinishedRecordings(NginxPeer& server, const std::string& name) {
  for (int i = 0; i < 200; ++i) {
    auto publishers = server.Publishers();
    if (std::find(publishers.begin(), publishers.end(), name) == publishers.end()) break;
    std::this_thread::sleep_for(50ms);
  }
  return server.Recordings(name);
}

TEST_F(RtmpOutputTest, LiveReachesEveryAnsweringServerWholeAcrossASourceSwitch) {
  NginxPeer a, b, c;
  b.SetAlive(false);  // answers 404
  const auto [ok, inUse] = Check({Server("a", a.HttpPort(), a.RtmpPort()), Server("b", b.HttpPort(), b.RtmpPort()),
                                  Server("c", c.HttpPort(), c.RtmpPort())});
  ASSERT_TRUE(ok);
  ASSERT_EQ(inUse.size(), 2u);
  EXPECT_EQ(inUse[0].serverId, "a");
  EXPECT_EQ(inUse[0].liveUrl, Url(a.RtmpPort()));
  EXPECT_EQ(inUse[1].serverId, "c");
  EXPECT_EQ(inUse[1].liveUrl, Url(c.RtmpPort()));

  const Media& media = SharedMedia();
  ASSERT_TRUE(Start());
  ASSERT_TRUE(AllPublishing({&a, &c}));
  int pictures = 0, soundFrames = 0;
  {
    MediaFeed feed(media.small, media.sound);
    std::this_thread::sleep_for(3s);
    feed.SwitchTo(media.large);
    std::this_thread::sleep_for(3s);
    pictures = feed.Pictures();
    soundFrames = feed.SoundFrames();
  }
  EXPECT_TRUE(Stop());
  EXPECT_TRUE(Reported("rtmpConnected"));
  EXPECT_EQ(ErrorCodes(), std::vector<int>{});
  EXPECT_TRUE(b.Recordings(kLiveId).empty());
  for (NginxPeer* server : {&a, &c}) {
    const auto recordings = FinishedRecordings(*server, kLiveId);
    ASSERT_EQ(recordings.size(), 1u);
    const Probe probe = ProbeRecording(recordings[0]);
    ExpectWellFormed(probe);
    // The gate opens as the live starts: all but the last few units of the 6 s arrive, at 25
    // pictures and 44100 / 1024 sound frames a second of their own time.
    EXPECT_NEAR(probe.Count(true), pictures, 3) << Span(probe);
    EXPECT_NEAR(probe.Count(false), soundFrames, 5) << Span(probe);
    const double seconds = probe.packets.back().time - probe.packets.front().time;
    EXPECT_NEAR(probe.Count(true) / seconds, 25, 3);
    EXPECT_NEAR(probe.Count(false) / seconds, 44100.0 / 1024, 4);
    ASSERT_FALSE(probe.pictureSizes.empty());
    EXPECT_EQ(probe.pictureSizes.front(), std::make_pair(320, 240));
    EXPECT_EQ(probe.pictureSizes.back(), std::make_pair(640, 360));
  }
}

TEST_F(RtmpOutputTest, ServerBackWithinTheDeadlineResumesTheLive) {
  NginxPeer server;
  ASSERT_TRUE(Check({Server("s", server.HttpPort(), server.RtmpPort())}).first);
  const Media& media = SharedMedia();
  ASSERT_TRUE(Start());
  {
    MediaFeed feed(media.small, media.sound);
    std::this_thread::sleep_for(2s);
    server.SetAlive(false);
    ASSERT_TRUE(WaitFor([&] { return ErrorSeen(19); }, 10s));
    EXPECT_EQ(LastError().title, "直播中断");
    EXPECT_EQ(LastError().detail, "推流断开，正在重连");
    EXPECT_TRUE(WaitFor([&] { return Reported("rtmpDisconnected"); }));
    std::this_thread::sleep_for(2s);
    server.SetAlive(true);
    ASSERT_TRUE(WaitFor([&] { return ErrorSeen(0); }, 10s));
    EXPECT_EQ(LastError().title, "直播恢复");
    EXPECT_EQ(LastError().detail, "推流重连成功");
    EXPECT_TRUE(WaitFor([&] { return Reported("rtmpReconnected"); }));
    std::this_thread::sleep_for(3s);
  }
  EXPECT_TRUE(Stop());
  EXPECT_EQ(ErrorCodes(), (std::vector<int>{19, 0}));
  EXPECT_EQ(LiveStopped(), 0);
  int pictures = 0;
  double gap = 0;
  for (const auto& recording : FinishedRecordings(server, kLiveId)) {
    const Probe probe = ProbeRecording(recording);
    pictures += probe.Count(true);
    gap = std::max(gap, LongestVideoGap(probe));
  }
  EXPECT_GT(gap, 1.0) << "no pictures were held back while the server was away";
  EXPECT_GT(pictures, 25 * 4) << "the live did not go on after the server came back";
}


TEST_F(RtmpOutputTest, DroppedPublisherComesBackAsANewSession) {
  NginxPeer server;
  ASSERT_TRUE(Check({Server("s", server.HttpPort(), server.RtmpPort())}).first);
  const Media& media = SharedMedia();
  ASSERT_TRUE(Start());
  {
    MediaFeed feed(media.small, media.sound);
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(server.DropPublisher(kLiveId));
    ASSERT_TRUE(WaitFor([&] { return server.Recordings(kLiveId).size() == 2; }, 15s));
    std::this_thread::sleep_for(3s);
  }
  EXPECT_TRUE(Stop());
  // The server closed the publication while its page answered: the loss is told, and so is the
  // return.
  EXPECT_EQ(ErrorCodes(), (std::vector<int>{19, 0}));
  const auto recordings = FinishedRecordings(server, kLiveId);
  ASSERT_EQ(recordings.size(), 2u);
  const Probe second = ProbeRecording(recordings[1]);
  ExpectWellFormed(second);
  EXPECT_GT(second.Count(true), 20);  // from the first key frame after the reconnection
}

TEST_F(RtmpOutputTest, LosingOneOfTwoServersLeavesTheOtherStreamWhole) {
  NginxPeer lost, kept;
  ASSERT_TRUE(Check({Server("lost", lost.HttpPort(), lost.RtmpPort()),
                     Server("kept", kept.HttpPort(), kept.RtmpPort())}).first);
  const Media& media = SharedMedia();
  ASSERT_TRUE(Start());
  ASSERT_TRUE(AllPublishing({&lost, &kept}));
  int pictures = 0;
  {
    MediaFeed feed(media.small, media.sound);
    std::this_thread::sleep_for(2s);
    lost.SetAlive(false);
    std::this_thread::sleep_for(4s);
    pictures = feed.Pictures();
  }
  EXPECT_TRUE(Stop());
  // The group is still online: the owner hears nothing.
  EXPECT_EQ(ErrorCodes(), std::vector<int>{});
  EXPECT_FALSE(Reported("rtmpDisconnected"));
  const auto keptRecordings = FinishedRecordings(kept, kLiveId);
  ASSERT_EQ(keptRecordings.size(), 1u);
  const Probe whole = ProbeRecording(keptRecordings[0]);
  ExpectWellFormed(whole);
  EXPECT_LT(LongestVideoGap(whole), 0.5);
  EXPECT_NEAR(whole.Count(true), pictures, 3) << Span(whole);
  const auto lostRecordings = FinishedRecordings(lost, kLiveId);
  ASSERT_EQ(lostRecordings.size(), 1u);
  EXPECT_LT(ProbeRecording(lostRecordings[0]).Count(true), pictures - 25);
}

// A live stopped while its server's page was gone publishes nothing more, also once the page is
// back and the publishers' checks (every second) find it again.
TEST_F(RtmpOutputTest, LiveStoppedDuringALossPublishesNothingMore) {
  NginxPeer server;
  ASSERT_TRUE(Check({Server("s", server.HttpPort(), server.RtmpPort())}).first);
  auto published = [&server] {
    const auto names = server.Publishers();
    return std::find(names.begin(), names.end(), kLiveId) != names.end();
  };
  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitFor(published, 10s));
  server.SetAlive(false);
  ASSERT_TRUE(WaitFor([&] { return ErrorSeen(19); }, 10s));
  EXPECT_TRUE(Stop());
  server.SetAlive(true);
  EXPECT_TRUE(WaitFor([&] { return !published(); }, 10s)) << "the stopped live is still published";
  ASSERT_TRUE(WaitFor([&] { return Reports().back() == "rtmpConnected"; }, 10s));
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(published()) << "the stopped live was published again";
    std::this_thread::sleep_for(150ms);
  }
}

// A TCP listener on loopback that accepts and never answers; tells when a peer hung up.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ListenOnLoopback(port_, 16);
    thread_ = std::thread([this] {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      accepted_ = true;
      char buffer[4096];
      while (read(c, buffer, sizeof buffer) > 0) {
      }
      hungUp_ = true;
      close(c);
    });
  }
  ~SilentServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  uint16_t Port() const { return port_; }
  bool Accepted() const { return accepted_; }
  bool HungUp() const { return hungUp_; }

 private:
  int fd_;
  uint16_t port_ = 0;
  std::atomic<bool> accepted_{false}, hungUp_{false};
  std::thread thread_;
};

// Two servers whose RTMP port takes the connection and never answers, beside a healthy one:
// neither their start nor their reconnections (every check, the interval being 1 s) hold up a
// parameter change on the encode thread or the healthy server's pictures.
TEST_F(RtmpOutputTest, SilentServersDoNotHoldUpTheEncodeThread) {
  NginxPeer healthy;
  SilentServer silent[2];
  std::vector<RtmpServerInfo> list{Server("healthy", healthy.HttpPort(), healthy.RtmpPort())};
  for (auto& one : silent) list.push_back(Server("silent", healthy.HttpPort(), one.Port()));
  ASSERT_EQ(Check(list).second.size(), 3u);
  const Media& media = SharedMedia();
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(Start());
  const auto startTook = std::chrono::steady_clock::now() - began;
  std::chrono::steady_clock::duration longestChange{0};
  {
    MediaFeed feed(media.small, media.sound);
    for (int i = 0; i < 32; ++i) {
      std::this_thread::sleep_for(250ms);
      VideoEncodecParam param{320, 240, 25, i % 2 ? 1600u : 3200u};
      began = std::chrono::steady_clock::now();
      Bus::Publish(MEDIA_VIDEO_ENCODE_PARAM, param, nullptr);
      longestChange = std::max(longestChange, std::chrono::steady_clock::now() - began);
    }
  }
  began = std::chrono::steady_clock::now();
  EXPECT_TRUE(Stop());
  const auto stopTook = std::chrono::steady_clock::now() - began;
  using Ms = std::chrono::milliseconds;
  std::cout << "start " << std::chrono::duration_cast<Ms>(startTook).count() << " ms, stop "
            << std::chrono::duration_cast<Ms>(stopTook).count() << " ms, longest parameter change "
            << std::chrono::duration_cast<Ms>(longestChange).count() << " ms\n";
  EXPECT_LT(longestChange, 500ms);
  const auto recordings = FinishedRecordings(healthy, kLiveId);
  ASSERT_EQ(recordings.size(), 1u);
  EXPECT_LT(LongestVideoGap(ProbeRecording(recordings[0])), 0.5);
}

TEST_F(RtmpOutputTest, CheckAgainstASilentServerEndsAndLeavesNothingRunning) {
  SilentServer silent;
  const auto start = std::chrono::steady_clock::now();
  const auto [ok, inUse] = Check({Server("silent", silent.Port(), 1935)});
  EXPECT_FALSE(ok);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(silent.Accepted());
  EXPECT_TRUE(WaitFor([&] { return silent.HungUp(); }, 10s)) << "the request is still open";
  EXPECT_TRUE(WaitFor([&] { return Reported("noRtmpServers"); }));
}

// The check waits on the servers, for seconds each. The shared pool also carries every front-end
// message, heartbeats included, so the check must not hold a worker of it: the topic's later
// handlers run while the check still waits.
TEST_F(RtmpOutputTest, ServerCheckDoesNotHoldTheSharedPool) {
  SilentServer silent;
  std::atomic<bool> laterHandlerRan{false}, checkEndedFirst{false};
  Bus::Subscribe(CMD_STREAM_SERVERS_INFO, [&](const StreamStartParam&, std::nullptr_t) {
    checkEndedFirst = !Results().empty();
    laterHandlerRan = true;
  });
  const auto [ok, inUse] = Check({Server("silent", silent.Port(), 1935)});
  EXPECT_FALSE(ok);
  EXPECT_TRUE(inUse.empty());
  EXPECT_TRUE(WaitFor([&] { return laterHandlerRan.load(); }));
  EXPECT_FALSE(checkEndedFirst) << "the pool worker waited for the whole check";
}

// The encoder marks the unit that completes a picture: handed on with it, the picture reaches
// the server at once, without waiting for the next picture to begin.
TEST_F(RtmpOutputTest, APictureReachesTheServerWithItsMarkedLastUnit) {
  NginxPeer server;
  ASSERT_TRUE(Check({Server("s", server.HttpPort(), server.RtmpPort())}).first);
  ASSERT_TRUE(Start());
  const EncodedVideo& video = SharedMedia().small;
  Bus::Publish(MEDIA_VIDEO_ENCODE_PARAM,
               VideoEncodecParam{static_cast<uint32_t>(video.width), static_cast<uint32_t>(video.height),
                                 static_cast<uint32_t>(video.fps), 2000},
               nullptr);
  auto publish = [&](size_t index) {
    const auto& units = video.pictures[index];
    const uint32_t pts = static_cast<uint32_t>(PTSHelper::Instance().GetPTS());
    for (size_t u = 0; u < units.size(); ++u) {
      auto frame = std::make_shared<VideoFrame>();
      frame->width = video.width;
      frame->height = video.height;
      frame->pts = pts;
      frame->data = std::make_shared<std::string>(units[u]);
      frame->pictureEnd = u + 1 == units.size();
      Bus::Publish(MEDIA_H264, frame, nullptr);
    }
  };
  // The recorded pictures, and whether the newest is a key picture.
  auto recorded = [&] {
    const auto recordings = server.Recordings(kLiveId);
    std::pair<int, bool> seen{0, false};
    if (recordings.empty()) return seen;
    for (const auto& p : ProbeRecording(recordings.back()).packets) {
      if (p.video) seen = {seen.first + 1, p.key};
    }
    return seen;
  };
  // The key picture, again until the publisher's gate has opened and it arrived.
  int count = 0;
  ASSERT_TRUE(WaitFor([&] {
    publish(0);
    std::this_thread::sleep_for(200ms);
    return (count = recorded().first) > 0;
  }, 20s));
  std::this_thread::sleep_for(500ms);
  count = recorded().first;
  for (size_t index = 1; index <= 3; ++index) {
    SCOPED_TRACE(index);
    ASSERT_FALSE(video.pictures[index].size() > 1) << "a key picture";
    publish(index);
    // Nothing follows it: the picture itself must arrive, not one left over from before it.
    ASSERT_TRUE(WaitFor([&] {
      const auto [pictures, key] = recorded();
      return pictures == count + 1 && !key;
    }, 2s)) << recorded().first << " pictures after " << count;
    count += 1;
  }
}

// A server list that arrives during a live is checked without holding up the media: the
// encoders' hand-over must not wait for a server that takes seconds to (not) answer.
TEST_F(RtmpOutputTest, ServerListDuringALiveDoesNotStallTheMedia) {
  NginxPeer server;
  ASSERT_TRUE(Check({Server("s", server.HttpPort(), server.RtmpPort())}).first);
  const Media& media = SharedMedia();
  ASSERT_TRUE(Start());
  SilentServer silent;
  Config().SetInt("server_check.transfer_timeout", 4);
  {
    MediaFeed feed(media.small, media.sound);
    std::this_thread::sleep_for(1s);
    const auto [ok, inUse] = Check({Server("silent", silent.Port(), 1935)});
    EXPECT_FALSE(ok);
    std::this_thread::sleep_for(1s);
  }
  Config().Remove("server_check.transfer_timeout");
  EXPECT_TRUE(Stop());
  const auto recordings = FinishedRecordings(server, kLiveId);
  ASSERT_EQ(recordings.size(), 1u);
  EXPECT_LT(LongestVideoGap(ProbeRecording(recordings[0])), 0.5);
}

// A start that comes while a server list is being checked is answered at once, follows that
// check and publishes to the servers it found, not to those of the check before.
TEST_F(RtmpOutputTest, StartDuringACheckPublishesToTheServersItFinds) {
  NginxPeer earlier, later;
  ASSERT_TRUE(Check({Server("earlier", earlier.HttpPort(), earlier.RtmpPort())}).first);
  SilentServer slow;
  Config().SetInt("server_check.transfer_timeout", 3);
  StreamStartParam param;
  param.liveId = kLiveId;
  param.rtmpServers = {Server("slow", slow.Port(), 1935), Server("later", later.HttpPort(), later.RtmpPort())};
  const size_t resultsBefore = Results().size();
  Bus::PublishAsync(CMD_STREAM_SERVERS_INFO, param, nullptr);
  ASSERT_TRUE(WaitFor([&] { return slow.Accepted(); }, 10s));
  EXPECT_TRUE(Start());
  EXPECT_EQ(Results().size(), resultsBefore) << "the start waited for the check";
  EXPECT_TRUE(WaitFor([&] { return Results().size() == resultsBefore + 1; }, 10s));
  Config().Remove("server_check.transfer_timeout");
  EXPECT_TRUE(WaitFor([&] { return Publishing(later); }, 10s));
  EXPECT_FALSE(Publishing(earlier));
}

TEST_F(RtmpOutputTest, LiveIdThatIsNotAPlainNameFindsNoServer) {
  NginxPeer server;
  StreamStartParam param;
  param.rtmpServers = {Server("s", server.HttpPort(), server.RtmpPort())};
  for (const char* id : {"", "key?app=other", "../other/key", "a b"}) {
    SCOPED_TRACE(id);
    param.liveId = id;
    const size_t before = Results().size();
    Bus::PublishAsync(CMD_STREAM_SERVERS_INFO, param, nullptr);
    ASSERT_TRUE(WaitFor([&] { return Results().size() > before; }));
    EXPECT_FALSE(Results().back().first);
  }
}



// Error 81 names the server's reason when it gave one: here the RTMP port refuses the connection.
TEST_F(RtmpOutputTest, StartWithoutAnAcceptingServerFails) {
  struct Case {
    const char* name;
    bool check;
    const char* detail;
  };
  NginxPeer server;
  for (const Case& c : {Case{"before any check", false, "网络异常,请稍后重试"},
                        Case{"no server accepts the publication", true, "网络异常,请稍后重试: connection refused"}}) {
    SCOPED_TRACE(c.name);
    if (c.check) {
      // The liveness page answers, but nothing listens on the RTMP port.
      SilentServer gone;  // a port that was free: closed again at once
      const uint16_t closedPort = gone.Port();
      ASSERT_TRUE(Check({Server("s", server.HttpPort(), closedPort)}).first);
    }
    const size_t errorsBefore = ErrorCodes().size();
    EXPECT_FALSE(Start());
    ASSERT_TRUE(WaitFor([&] { return ErrorCodes().size() > errorsBefore; }));
    EXPECT_EQ(LastError().code, 81);
    EXPECT_EQ(LastError().title, "异常");
    EXPECT_EQ(LastError().detail, c.detail);
  }
}


}  // namespace
}  // namespace corvane_test
