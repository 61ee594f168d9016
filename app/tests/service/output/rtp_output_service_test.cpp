// The RTP output on the real bus against a receiver of its own (harness/rtp_receiver.py) that
// checks every packet and rebuilds the streams for ffprobe, fed real H.264 and AAC.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bus/topics.h"
#include "service/pts_helper.h"
#include "service/output/rtp_output_service.h"
#include "service/output/rtp_publisher.h"
#include "tests/service/output/loopback_listener.h"
#include "tests/support/media_feed.h"
#include "tests/support/probe.h"
#include "tests/support/rtp_receiver_peer.h"
#include "tests/support/runtime_fixture.h"

namespace corvane_test {
namespace {

using namespace std::chrono_literals;

struct Media {
  EncodedVideo video;
  std::vector<std::string> sound;
};

const Media& SharedMedia() {
  static const Media media = [] {
    const std::string folder = kRuntime->Folder() + "/media";
    std::filesystem::create_directories(folder);
    return Media{MakeVideo(folder, 320, 240, 25, 10), MakeSound(folder, 10)};
  }();
  return media;
}

std::string Url(uint16_t port, uint32_t ssrc) {
  return "rtp://127.0.0.1:" + std::to_string(port) + "/" + std::to_string(ssrc);
}

std::string Errors(const Json::Value& stats) {
  std::string all;
  for (const auto& e : stats["errors"]) all += e.asString() + "\n";
  return all;
}

class RtpOutputTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    Config().SetInt("streamType", 1);
    Config().SetInt("server_check.interval", 1);
    service = std::make_shared<RtpOutputService>();
    service->Init();
    Bus::Subscribe(CHECK_SERVER_RESULT, [this](bool ok, const std::vector<InUseStreamServerInfo>& in) {
      std::lock_guard<std::mutex> lock(mutex);
      results.push_back({ok, in});
    });
    Bus::Subscribe(EVT_CAPTURE_ERROR, [this](const CommonErrorMsg& e, std::nullptr_t) {
      std::lock_guard<std::mutex> lock(mutex);
      errors.push_back(e.code);
    });
    Bus::Subscribe(EVT_LIVE_STOPPED, [this](uint64_t, std::nullptr_t) { ++liveStopped; });
    Bus::Subscribe(CMD_STOP_LIVE, [this](const std::shared_ptr<bool>& result, std::nullptr_t) {
      if (!result) ++stopsWithoutResult;
    });
    // After the service: what it was handed, by pts.
    Bus::Subscribe(MEDIA_H264, [this](const std::shared_ptr<VideoFrame>& f, std::nullptr_t) {
      std::lock_guard<std::mutex> lock(mutex);
      videoPts.insert(f->pts);
    });
    Bus::Subscribe(MEDIA_AAC, [this](const std::shared_ptr<AudioFrame>& f, std::nullptr_t) {
      std::lock_guard<std::mutex> lock(mutex);
      audioPts.insert(f->pts);
    });
  }
  void TearDown() override {
    Stop();
    RuntimeTest::TearDown();
    service.reset();
  }

  static RtpServerInfo Server(const std::string& id, const RtpReceiverPeer& peer) {
    RtpServerInfo s;
    s.id = id;
    s.ips = {"127.0.0.1"};
    s.httpPort = peer.HttpPort();
    s.rtpPort = peer.RtpPort();
    return s;
  }

  std::pair<bool, std::vector<InUseStreamServerInfo>> Check(std::vector<RtpServerInfo> list) {
    StreamStartParam param;
    param.liveId = "live-4711";
    param.rtpServers = std::move(list);
    const size_t before = Results().size();
    Bus::PublishAsync(CMD_STREAM_SERVERS_INFO, param, nullptr);
    EXPECT_TRUE(WaitFor([&] { return Results().size() > before; }, 90s));
    auto all = Results();
    return all.size() > before ? all[before] : std::make_pair(false, std::vector<InUseStreamServerInfo>{});
  }
  bool Start() {
    auto result = std::make_shared<bool>(false);
    Bus::Publish(CMD_START_LIVE, result, nullptr);
    return *result;
  }
  bool Stop() {
    auto result = std::make_shared<bool>(false);
    Bus::Publish(CMD_STOP_LIVE, result, nullptr);
    return *result;
  }
  std::vector<std::pair<bool, std::vector<InUseStreamServerInfo>>> Results() {
    std::lock_guard<std::mutex> lock(mutex);
    return results;
  }
  std::vector<int> ErrorCodes() {
    std::lock_guard<std::mutex> lock(mutex);
    return errors;
  }
  bool ErrorSeen(int code) {
    auto all = ErrorCodes();
    return std::find(all.begin(), all.end(), code) != all.end();
  }
  // Every picture and frame the receiver rebuilt was handed to the service with its time (a
  // frame's within the millisecond, as its timestamp counts samples).
  void ExpectTimesOfWhatWasSent(const Json::Value& stats) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& ms : stats["video_ms"]) EXPECT_EQ(videoPts.count(ms.asUInt()), 1u) << "picture at " << ms;
    for (const auto& ms : stats["audio_ms"]) {
      const uint32_t at = ms.asUInt();
      EXPECT_TRUE(audioPts.count(at - 1) + audioPts.count(at) + audioPts.count(at + 1) > 0) << "frame at " << ms;
    }
  }
  // Waits until the receiver has taken everything that was sent.
  static Json::Value Settled(RtpReceiverPeer& peer) {
    Json::Value stats = peer.Stats();
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(100ms);
      Json::Value next = peer.Stats();
      if (next["packets"] == stats["packets"]) return next;
      stats = next;
    }
    return stats;
  }

  std::shared_ptr<RtpOutputService> service;
  std::mutex mutex;
  std::vector<std::pair<bool, std::vector<InUseStreamServerInfo>>> results;  // guarded by mutex
  std::vector<int> errors;                                                    // guarded by mutex
  std::set<uint32_t> videoPts, audioPts;                                      // guarded by mutex
  std::atomic<int> liveStopped{0};
  std::atomic<int> stopsWithoutResult{0};
};

TEST_F(RtpOutputTest, LiveReachesTheServerThatTakesRtpWithItsSsrcInTheUrl) {
  RtpReceiverPeer refusing, taking;
  refusing.Refuse();  // its liveness page answers, its RTP port does not
  const auto [ok, inUse] = Check({Server("refusing", refusing), Server("taking", taking)});
  ASSERT_TRUE(ok);
  ASSERT_EQ(inUse.size(), 1u);
  EXPECT_EQ(inUse[0].serverId, "taking");
  ASSERT_TRUE(Start());
  int pictures = 0, frames = 0;
  {
    MediaFeed feed(SharedMedia().video, SharedMedia().sound);
    std::this_thread::sleep_for(4s);
    pictures = feed.Pictures();
    frames = feed.SoundFrames();
  }
  const Json::Value stats = Settled(taking);
  EXPECT_EQ(taking.Stats()["open"].asInt(), 1);
  EXPECT_TRUE(Stop());
  EXPECT_EQ(refusing.Stats()["connections"].asInt(), 0);
  EXPECT_EQ(Errors(stats), "");
  ASSERT_EQ(stats["ssrcs"].size(), 1u);
  EXPECT_EQ(inUse[0].liveUrl, Url(taking.RtpPort(), stats["ssrcs"][0].asUInt()));
  EXPECT_EQ(ErrorCodes(), std::vector<int>{});
  // All but the few units still queued when the feed ended, from the first key frame on.
  ASSERT_GT(stats["video_ms"].size(), 0u);
  EXPECT_NEAR(static_cast<int>(stats["video_ms"].size()), pictures, 4);
  EXPECT_NEAR(static_cast<int>(stats["audio_ms"].size()), frames, 6);
  EXPECT_EQ(stats["key_ms"][0], stats["video_ms"][0]);
  ExpectTimesOfWhatWasSent(stats);

  // What was rebuilt decodes as the stream that was fed.
  const Json::Value video = RunJson("ffprobe -v error -count_frames -show_streams -of json '" +
                                    stats["h264"].asString() + "'")["streams"][0];
  EXPECT_EQ(video["codec_name"].asString(), "h264");
  EXPECT_EQ(video["width"].asInt(), 320);
  EXPECT_EQ(video["height"].asInt(), 240);
  EXPECT_EQ(std::stoi(video["nb_read_frames"].asString()), static_cast<int>(stats["video_ms"].size()));
  const Json::Value audio = RunJson("ffprobe -v error -count_frames -show_streams -of json '" +
                                    stats["aac"].asString() + "'")["streams"][0];
  EXPECT_EQ(audio["codec_name"].asString(), "aac");
  EXPECT_EQ(audio["sample_rate"].asString(), "44100");
  EXPECT_EQ(audio["channels"].asInt(), 2);
  EXPECT_EQ(std::stoi(audio["nb_read_frames"].asString()), static_cast<int>(stats["audio_ms"].size()));
}

TEST_F(RtpOutputTest, ChecksThatFindNoRtpServerAnswerFalse) {
  RtpReceiverPeer gone, refusing;
  gone.SetAlive(false);
  refusing.Refuse();
  struct Case {
    const char* name;
    std::vector<RtpServerInfo> servers;
  };
  for (const Case& c : std::vector<Case>{{"no servers", {}},
                                         {"no page, no rtp", {Server("gone", gone), Server("refusing", refusing)}}}) {
    SCOPED_TRACE(c.name);
    const auto [ok, inUse] = Check(c.servers);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(inUse.empty());
  }
}

TEST_F(RtpOutputTest, StartWithoutAConnectedServerFails) {
  // No check yet, then a check that found nothing: no stream would go anywhere.
  EXPECT_FALSE(Start());
  RtpReceiverPeer refusing;
  refusing.Refuse();
  EXPECT_FALSE(Check({Server("refusing", refusing)}).first);
  EXPECT_FALSE(Start());
  ASSERT_TRUE(WaitFor([&] { return ErrorCodes().size() == 2; }));
  EXPECT_EQ(ErrorCodes(), (std::vector<int>{81, 81}));
}


// A liveness page that takes the connection and never answers.
class SilentPage {
 public:
  SilentPage() : fd_(ListenOnLoopback(port_, 4)) {}
  ~SilentPage() { close(fd_); }
  SilentPage(const SilentPage&) = delete;
  SilentPage& operator=(const SilentPage&) = delete;
  RtpServerInfo Server() const {
    RtpServerInfo server;
    server.id = "silent";
    server.ips = {"127.0.0.1"};
    server.httpPort = port_;
    server.rtpPort = 9;
    return server;
  }

 private:
  uint16_t port_ = 0;
  int fd_;
};

// The check waits on the servers, for seconds each. The shared pool also carries every front-end
// message, heartbeats included, so the check must not hold a worker of it: the topic's later
// handlers run while the check still waits.
TEST_F(RtpOutputTest, ServerCheckDoesNotHoldTheSharedPool) {
  SilentPage silent;
  std::atomic<bool> laterHandlerRan{false}, checkEndedFirst{false};
  Bus::Subscribe(CMD_STREAM_SERVERS_INFO, [&](const StreamStartParam&, std::nullptr_t) {
    checkEndedFirst = !Results().empty();
    laterHandlerRan = true;
  });
  EXPECT_FALSE(Check({silent.Server()}).first);
  EXPECT_TRUE(WaitFor([&] { return laterHandlerRan.load(); }));
  EXPECT_FALSE(checkEndedFirst) << "the pool worker waited for the whole check";
}

// Servers whose liveness page takes the connection and never answers, beside one that works: the
// check waits for them at once, so it answers after one time-out, not after three.
TEST_F(RtpOutputTest, ServersOfACheckAreTriedAtOnce) {
  SilentPage silent[3];
  std::vector<RtpServerInfo> list;
  for (auto& page : silent) list.push_back(page.Server());
  RtpReceiverPeer working;
  list.push_back(Server("working", working));
  Config().SetInt("server_check.transfer_timeout", 3);
  const auto began = std::chrono::steady_clock::now();
  const auto [ok, inUse] = Check(list);
  const auto took = std::chrono::steady_clock::now() - began;
  Config().Remove("server_check.transfer_timeout");
  ASSERT_TRUE(ok);
  ASSERT_EQ(inUse.size(), 1u);
  EXPECT_EQ(inUse[0].serverId, "working");
  EXPECT_LT(took, 6500ms) << "the servers were tried one after another";
}


// A stop closes the gate and nothing more: the connection stays, and the next start sends on it
// again without a new server list.
TEST_F(RtpOutputTest, StoppedLiveStartsAgainOnTheServersOfTheLastCheck) {
  RtpReceiverPeer server;
  ASSERT_TRUE(Check({Server("s", server)}).first);
  MediaFeed feed(SharedMedia().video, SharedMedia().sound);  // the encoders run throughout
  ASSERT_TRUE(Start());
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(Stop());
  const Json::Value stopped = Settled(server);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(server.Stats()["packets"], stopped["packets"]) << "still sending after the stop";
  EXPECT_EQ(stopped["open"].asInt(), 1);
  ASSERT_TRUE(Start());
  std::this_thread::sleep_for(2s);
  const Json::Value again = server.Stats();
  EXPECT_GT(again["video_ms"].size(), stopped["video_ms"].size() + 25);
  EXPECT_EQ(again["connections"].asInt(), 1);
  EXPECT_EQ(Errors(again), "");
  EXPECT_EQ(ErrorCodes(), std::vector<int>{});
}

TEST_F(RtpOutputTest, RestartedReceiverGetsTheStreamBackFromAKeyFrameUnderItsSsrc) {
  RtpReceiverPeer server;
  const auto [ok, inUse] = Check({Server("s", server)});
  ASSERT_TRUE(ok);
  ASSERT_TRUE(Start());
  uint32_t restartedAt = 0;  // pictures after it went to either connection
  {
    MediaFeed feed(SharedMedia().video, SharedMedia().sound);
    std::this_thread::sleep_for(2s);
    restartedAt = PTSHelper::Instance().GetPTS();
    server.Restart();
    ASSERT_TRUE(WaitFor([&] { return server.Stats()["connections"].asInt() >= 2; }, 10s));
    std::this_thread::sleep_for(3s);
  }
  const Json::Value stats = Settled(server);
  EXPECT_EQ(Errors(stats), "");
  ASSERT_EQ(stats["ssrcs"].size(), 2u);
  EXPECT_EQ(stats["ssrcs"][0], stats["ssrcs"][1]);
  EXPECT_EQ(inUse[0].liveUrl, Url(server.RtpPort(), stats["ssrcs"][1].asUInt()));
  EXPECT_EQ(Results().size(), 1u) << "the URL did not change";
  // The page never went away: the user was not told of the short loss.
  EXPECT_EQ(ErrorCodes(), std::vector<int>{});
  int after = 0;
  for (const auto& ms : stats["video_ms"]) after += ms.asUInt() > restartedAt;
  EXPECT_GT(after, 25);
  ASSERT_EQ(stats["first_pictures"].size(), 2u);
  EXPECT_TRUE(stats["first_pictures"][1]["key"].asBool())
      << "the stream came back at a picture that needs what was lost";
  ExpectTimesOfWhatWasSent(stats);
}

TEST_F(RtpOutputTest, CheckDuringALiveHandsTheStreamToTheNewServers) {
  RtpReceiverPeer first, second;
  ASSERT_TRUE(Check({Server("first", first)}).first);
  ASSERT_TRUE(Start());
  MediaFeed feed(SharedMedia().video, SharedMedia().sound);
  std::this_thread::sleep_for(2s);
  const auto [ok, inUse] = Check({Server("second", second)});
  ASSERT_TRUE(ok);
  // The old publisher ends at once; the new one carries the live from a key frame on.
  EXPECT_TRUE(WaitFor([&] { return first.Stats()["open"].asInt() == 0; }, 10s));
  EXPECT_TRUE(WaitFor([&] { return second.Stats()["video_ms"].size() > 25; }, 15s));
  const Json::Value stats = second.Stats();
  EXPECT_EQ(Errors(stats), "");
  EXPECT_EQ(Errors(first.Stats()), "");
  ASSERT_EQ(stats["first_pictures"].size(), 1u);
  EXPECT_TRUE(stats["first_pictures"][0]["key"].asBool());
  EXPECT_EQ(inUse[0].liveUrl, Url(second.RtpPort(), stats["ssrcs"][0].asUInt()));
  EXPECT_EQ(ErrorCodes(), std::vector<int>{});
}

TEST_F(RtpOutputTest, NewSsrcAfterAReconnectionIsReportedAgain) {
  RtpReceiverPeer server;
  const auto [ok, inUse] = Check({Server("s", server)});
  ASSERT_TRUE(ok);
  ASSERT_TRUE(Start());
  MediaFeed feed(SharedMedia().video, SharedMedia().sound);
  std::this_thread::sleep_for(1s);
  server.Collide();  // the stream's SSRC is taken at the server: it goes on under another one
  ASSERT_TRUE(WaitFor([&] { return Results().size() == 2; }, 10s));
  ASSERT_TRUE(WaitFor([&] { return server.Stats()["ssrcs"].size() == 2; }, 10s));
  const Json::Value stats = server.Stats();
  EXPECT_EQ(Errors(stats), "");
  EXPECT_EQ(inUse[0].liveUrl, Url(server.RtpPort(), stats["ssrcs"][0].asUInt()));
  EXPECT_NE(stats["ssrcs"][0], stats["ssrcs"][1]);
  const auto again = Results()[1];
  EXPECT_TRUE(again.first);
  ASSERT_EQ(again.second.size(), 1u);
  EXPECT_EQ(again.second[0].serverId, "s");
  EXPECT_EQ(again.second[0].liveUrl, Url(server.RtpPort(), stats["ssrcs"][1].asUInt()));
}

TEST_F(RtpOutputTest, ReconnectionAttemptsArePacedWhileTheServerDropsEveryConnection) {
  RtpReceiverPeer server;
  ASSERT_TRUE(Check({Server("s", server)}).first);
  ASSERT_TRUE(Start());
  MediaFeed feed(SharedMedia().video, SharedMedia().sound);
  std::this_thread::sleep_for(1s);
  server.SetHangup(true);
  server.Restart();
  std::this_thread::sleep_for(4s);
  // Some 70 sends a second fail meanwhile; attempts come after growing pauses.
  const int attempts = server.Stats()["connections"].asInt() - 1;
  EXPECT_GE(attempts, 2);
  EXPECT_LE(attempts, 10);
  server.SetHangup(false);
  const int before = server.Stats()["packets"].asInt();
  EXPECT_TRUE(WaitFor([&] { return server.Stats()["packets"].asInt() > before + 200; }, 15s))
      << "the stream did not come back";
}

TEST_F(RtpOutputTest, ServerBackWithinTheDeadlineResumesTheLive) {
  RtpReceiverPeer server;
  ASSERT_TRUE(Check({Server("s", server)}).first);
  ASSERT_TRUE(Start());
  MediaFeed feed(SharedMedia().video, SharedMedia().sound);
  std::this_thread::sleep_for(1s);
  server.SetAlive(false);
  const auto lost = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] { return ErrorSeen(19); }, 10s));
  std::this_thread::sleep_for(2s);
  server.SetAlive(true);
  ASSERT_TRUE(WaitFor([&] { return ErrorSeen(0); }, 10s));
  std::this_thread::sleep_until(lost + 23s);
  EXPECT_EQ(ErrorCodes(), (std::vector<int>{19, 0}));
  EXPECT_EQ(liveStopped, 0);
  EXPECT_EQ(stopsWithoutResult, 0);
}

TEST_F(RtpOutputTest, ServerAwayForTheDeadlineStopsTheLiveOnTheBus) {
  RtpReceiverPeer server;
  ASSERT_TRUE(Check({Server("s", server)}).first);
  ASSERT_TRUE(Start());
  MediaFeed feed(SharedMedia().video, SharedMedia().sound);
  std::this_thread::sleep_for(1s);
  server.SetAlive(false);
  ASSERT_TRUE(WaitFor([&] { return ErrorSeen(19); }, 10s));
  ASSERT_TRUE(WaitFor([&] { return ErrorSeen(20); }, 30s));
  EXPECT_TRUE(WaitFor([&] { return liveStopped == 1 && stopsWithoutResult == 1; }));
  EXPECT_EQ(ErrorCodes(), (std::vector<int>{19, 20}));
  // The stop ended the publishers: nothing more reaches the server, and a start needs a check.
  const Json::Value settled = Settled(server);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(server.Stats()["packets"], settled["packets"]);
  server.SetAlive(true);
  EXPECT_FALSE(Start());
}

// A publisher whose stream is up has seen its server: it counts as online from its connect, so a
// server gone before the first check is a loss like any other.
TEST_F(RtpOutputTest, ServerGoneBeforeTheFirstCheckIsALoss) {
  Config().SetInt("server_check.interval", 3);
  RtpReceiverPeer server;
  auto publisher = std::make_shared<RtpPublisher>(RtpServerEntry{"s", "127.0.0.1", server.RtpPort(), server.HttpPort()});
  publisher->Init();
  EXPECT_FALSE(publisher->IsServerOnline());
  ASSERT_TRUE(publisher->Connect());
  EXPECT_TRUE(publisher->IsServerOnline());
  publisher.reset();

  ASSERT_TRUE(Check({Server("s", server)}).first);
  ASSERT_TRUE(Start());
  server.SetAlive(false);
  EXPECT_TRUE(WaitFor([&] { return ErrorSeen(19); }, 10s)) << "the loss was not told";
}

// The H.264 queue of one publisher while its connection is stuck: the receiver stops reading,
// so the sender blocks inside the send of a unit larger than every buffer between them.
TEST_F(RtpOutputTest, FullVideoQueueIsClearedUpToTheNextKeyFrame) {
  auto unit = [](bool key, uint32_t pts, size_t size) {
    auto data = std::make_shared<StreamData>();
    data->data.assign(size, 0x55);
    data->data[0] = data->data[1] = data->data[2] = 0;
    data->data[3] = 1;
    data->data[4] = key ? 0x65 : 0x41;
    data->pts = pts;
    data->pictureEnd = true;
    return data;
  };
  struct Case {
    const char* name;
    std::vector<bool> after;  // key or not, of the units after the 32 waiting ones
    std::vector<uint32_t> received;
    unsigned dropped;  // pictures told dropped for the front end
  };
  const std::vector<Case> cases = {
      {"33rd a key frame: only it remains", {true}, {1, 34}, 32},
      {"33rd not a key frame: sending goes on at the next one", {false, false, true}, {1, 36}, 34},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto told = std::make_shared<std::atomic<unsigned>>(0);
    Bus::Subscribe(EVT_SERVER_PICTURES_DROPPED,
                   [told](unsigned count, std::nullptr_t) { *told += count; });
    RtpReceiverPeer server;
    auto publisher = std::make_shared<RtpPublisher>(RtpServerEntry{"s", "127.0.0.1", server.RtpPort(), server.HttpPort()});
    publisher->Init();
    ASSERT_TRUE(publisher->Connect());
    server.Pause(true);
    publisher->SetH264Data(unit(true, 1, 16u << 20));
    std::this_thread::sleep_for(500ms);
    uint32_t pts = 2;
    for (int i = 0; i < 32; ++i) publisher->SetH264Data(unit(false, pts++, 200));
    for (bool key : c.after) publisher->SetH264Data(unit(key, pts++, 200));
    server.Pause(false);
    ASSERT_TRUE(WaitFor([&] { return server.Stats()["video_ms"].size() >= c.received.size(); }, 60s));
    const Json::Value stats = Settled(server);
    std::vector<uint32_t> received;
    for (const auto& ms : stats["video_ms"]) received.push_back(ms.asUInt());
    EXPECT_EQ(received, c.received);
    EXPECT_EQ(Errors(stats), "");
    EXPECT_TRUE(WaitFor([&] { return *told == c.dropped; }, 10s)) << "told " << *told;
  }
}

}  // namespace
}  // namespace corvane_test
