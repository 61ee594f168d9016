// The output services' live logic without a server or a clock: fake publishers, a timer whose
// tasks run when the test says so, and the notices recorded in order. Each case is a sequence of
// events and what it leads to: units handed to the publishers, notices, the deadline.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "application/component/timer.h"
#include "service/output/rtmp_output_service.h"
#include "service/output/rtp_output_service.h"
#include "service/output/rtp_publisher.h"
#include "tests/support/runtime_fixture.h"

namespace corvane_test {
namespace {

using Notices = std::vector<std::string>;

// Runs a task only when the test fires it. A removed task can still be fired late, as one that
// the timer thread had already taken when it was removed.
class FakeTimer : public Vorlan::Component::Timer {
 public:
  void AddDelayedTask(const std::string&, const std::function<void()>&, const std::chrono::nanoseconds&,
                      const std::chrono::nanoseconds&, bool) override {}
  void AddTask(const std::string& name, const std::function<void()>& task,
               const std::chrono::nanoseconds& interval, bool once, bool) override {
    EXPECT_EQ(interval, std::chrono::seconds(20));
    EXPECT_TRUE(once);
    pending[name] = task;
    last = task;
  }
  bool AddAbsoluteTask(const std::string&, const std::function<void()>&, struct tm) override { return false; }
  void ModifyTask(const std::string&, const std::function<void()>&, const std::chrono::nanoseconds&, bool,
                  bool) override {}
  bool ModifyAbsoluteTask(const std::string&, const std::function<void()>&, struct tm) override { return false; }
  void RemoveTask(const std::string& name) override { pending.erase(name); }
  void RemoveAbsoluteTask(const std::string&) override {}

  // The deadline comes: the pending task runs once.
  void Expire() {
    auto all = std::move(pending);
    pending.clear();
    for (auto& [name, task] : all) task();
  }
  void ExpireLate() {
    if (last) last();
  }

  std::map<std::string, std::function<void()>> pending;
  std::function<void()> last;
};

class RecordedNotices : public LiveNotices {
 public:
  void Error(int code) override { log.push_back("error " + std::to_string(code)); }
  void Report(const char* code) override { log.push_back(code); }
  void Stopped() override { log.push_back("stopped"); }
  void StopLive() override { log.push_back("stop live"); }
  Notices log;
};

// What a publisher was handed and how its server answers.
struct Wire {
  int video = 0, audio = 0;
  bool online = false;
  std::shared_ptr<StreamData> lastVideo;
};

void Count(Wire& wire, const std::shared_ptr<StreamData>& unit, bool video) {
  ASSERT_TRUE(unit);
  ++(video ? wire.video : wire.audio);
  if (video) wire.lastVideo = unit;
}

class FakeRtmpPublisher : public AbstractPublisher {
 public:
  FakeRtmpPublisher(Wire& wire, bool takes) : wire_(wire), takes_(takes) {}
  void Init() override {}
  bool Start() override { return takes_; }
  void EnableOnlyAudioMode() override {}
  void SetAudioParameter(int, int, int, int) override {}
  void SetVideoParameter(int, int, int, int) override {}
  void SetH264Data(std::shared_ptr<StreamData> unit) override { Count(wire_, unit, true); }
  void SetAacData(std::shared_ptr<StreamData> unit) override { Count(wire_, unit, false); }
  bool IsServerOnline() override { return wire_.online; }

 private:
  Wire& wire_;
  const bool takes_;
};

class FakeRtpPublisher : public RtpPublisher {
 public:
  FakeRtpPublisher(const RtpServerEntry& server, Wire& wire) : RtpPublisher(server), wire_(wire) {}
  void Init() override {}
  bool Connect() override { return true; }
  std::string BuildUrl() const override { return "rtp://" + Entry().ip + "/1"; }
  void SetH264Data(std::shared_ptr<StreamData> unit) override { Count(wire_, unit, true); }
  void SetAacData(std::shared_ptr<StreamData> unit) override { Count(wire_, unit, false); }
  bool IsServerOnline() override { return wire_.online; }

 private:
  Wire& wire_;
};

// kSets: the sequence and picture parameter sets, which wait for the picture after them.
enum Event { kCheck, kStart, kStop, kUp, kDown, kDeadline, kLateDeadline, kSets, kVideo, kAudio };

struct Case {
  const char* name;
  std::vector<Event> events;
  Notices notices;
  int video, audio;  // units the publishers were handed
  std::vector<bool> starts;  // the answers to the starts, in order
  bool deadlinePending = false;
  bool sets = false;  // the last picture carries the parameter sets
};

// What a test does to a service: the handlers it calls directly, as the bus would.
struct Ops {
  std::function<void()> check;
  std::function<bool()> start;
  std::function<void()> stop;
  std::function<void(const std::shared_ptr<VideoFrame>&)> video;
  std::function<void(const std::shared_ptr<AudioFrame>&)> audio;
};

// One server answering at 10.0.0.1; a fake publisher per live (RTMP) or per check (RTP).
class OutputSessionTest : public RuntimeTest {
 protected:
  template <typename Service>
  void Prepare(Service& service, int streamType) {
    Config().SetInt("streamType", streamType);
    service.SetTimer(&timer);
    service.SetNotices(notices);
    service.SetServerCheck([](const std::vector<std::string>& ips, unsigned short, std::string& ip) {
      ip = ips.front();
      return true;
    });
  }

  void Drive(const Case& c, const Ops& ops) {
    SCOPED_TRACE(c.name);
    std::vector<bool> starts;
    for (Event event : c.events) {
      switch (event) {
        case kCheck: ops.check(); break;
        case kStart: starts.push_back(ops.start()); break;
        case kStop: ops.stop(); break;
        case kUp: Report(true); break;
        case kDown: Report(false); break;
        case kDeadline: timer.Expire(); break;
        case kLateDeadline: timer.ExpireLate(); break;
        case kSets:
          for (const char* set : {"\0\0\0\1\x67sps", "\0\0\0\1\x68pps"}) {
            auto frame = std::make_shared<VideoFrame>();
            frame->data = std::make_shared<std::string>(set, 8);
            ops.video(frame);
          }
          break;
        case kVideo: {
          auto frame = std::make_shared<VideoFrame>();
          frame->data = std::make_shared<std::string>(std::string("\0\0\0\1\x65xyz", 8));
          frame->pictureEnd = true;
          ops.video(frame);
          break;
        }
        case kAudio: {
          auto frame = std::make_shared<AudioFrame>();
          frame->data = std::make_shared<std::string>("aac");
          ops.audio(frame);
          break;
        }
      }
    }
    EXPECT_EQ(notices->log, c.notices);
    EXPECT_EQ(wire.video, c.video);
    EXPECT_EQ(wire.audio, c.audio);
    EXPECT_EQ(starts, c.starts);
    EXPECT_EQ(!timer.pending.empty(), c.deadlinePending);
    if (wire.lastVideo) {
      // A picture goes out whole: with the sets before it, its end marked.
      const std::string expected = c.sets ? std::string("\0\0\0\1\x67sps\0\0\0\1\x68pps", 16) : "";
      EXPECT_EQ(std::string(wire.lastVideo->data.begin(), wire.lastVideo->data.end()),
                expected + std::string("\0\0\0\1\x65xyz", 8));
      EXPECT_TRUE(wire.lastVideo->pictureEnd);
    }
  }

  // The server of the last made publisher comes or goes; the publisher reports it as its check
  // would.
  void Report(bool up) {
    wire.online = up;
    auto publisher = made.lock();
    if (!publisher) return;
    if (up) publisher->NotifyConnected();
    else publisher->NotifyDisconnected();
  }

  static StreamStartParam Request(bool rtp) {
    StreamStartParam param;
    param.liveId = "live-1";
    if (rtp) {
      RtpServerInfo server;
      server.id = "s";
      server.ips = {"10.0.0.1"};
      param.rtpServers = {server};
    } else {
      RtmpServerInfo server;
      server.id = "s";
      server.ips = {"10.0.0.1"};
      param.rtmpServers = {server};
    }
    return param;
  }

  FakeTimer timer;
  std::shared_ptr<RecordedNotices> notices = std::make_shared<RecordedNotices>();
  Wire wire;
  std::weak_ptr<AbstractPublisher> made;  // the publisher of the last live or check
};

TEST_F(OutputSessionTest, RtmpLive) {
  const Case cases[] = {
      {"a start before any check is refused", {kStart, kVideo}, {"error 81"}, 0, 0, {false}},
      {"units go out between start and stop",
       {kCheck, kStart, kUp, kVideo, kAudio, kStop, kVideo, kAudio}, {"rtmpConnected"}, 1, 1, {true}},
      {"parameter sets go out with their picture", {kCheck, kStart, kUp, kSets, kVideo}, {"rtmpConnected"}, 1, 0,
       {true}, false, true},
      {"a server back within the deadline resumes the live",
       {kCheck, kStart, kUp, kDown, kUp, kVideo},
       {"rtmpConnected", "rtmpDisconnected", "error 19", "rtmpConnected", "error 0", "rtmpReconnected"}, 1, 0,
       {true}},
      {"a loss without recovery ends the live at the deadline; a later connect resumes nothing",
       {kCheck, kStart, kUp, kDown, kDeadline, kVideo, kAudio, kUp, kVideo},
       {"rtmpConnected", "rtmpDisconnected", "error 19", "error 20", "stopped", "rtmpConnected"}, 0, 0, {true}},
      {"a loss keeps the deadline pending", {kCheck, kStart, kUp, kDown},
       {"rtmpConnected", "rtmpDisconnected", "error 19"}, 0, 0, {true}, true},
      {"a stop after a loss ends the deadline; the next start is refused",
       {kCheck, kStart, kUp, kDown, kStop, kLateDeadline, kVideo, kStart},
       {"rtmpConnected", "rtmpDisconnected", "error 19", "error 81"}, 0, 0, {true, false}},
      {"a loss after the stop tells the user nothing", {kCheck, kStart, kUp, kDown, kStop, kUp, kDown},
       {"rtmpConnected", "rtmpDisconnected", "error 19", "rtmpConnected", "rtmpDisconnected"}, 0, 0, {true}},
      {"the first connect of the next live is no recovery",
       {kCheck, kStart, kUp, kDown, kStop, kCheck, kStart, kUp},
       {"rtmpConnected", "rtmpDisconnected", "error 19", "rtmpConnected"}, 0, 0, {true, true}},
  };
  for (const Case& c : cases) {
    auto service = std::make_shared<RtmpOutputService>();
    Prepare(*service, 0);
    *notices = RecordedNotices();
    wire = Wire();
    timer = FakeTimer();
    service->SetPublisherFactory([this](const RtmpServerEntry& entry) {
      EXPECT_EQ(entry.BuildUrl(), "rtmp://10.0.0.1:0/live/live-1");
      auto one = std::make_shared<FakeRtmpPublisher>(wire, true);
      made = one;
      return one;
    });
    Drive(c, {[&] { service->HandleCheckRtmpServer(Request(false), nullptr); },
              [&] {
                auto result = std::make_shared<bool>(false);
                service->HandleStart(result, nullptr);
                return *result;
              },
              [&] { service->HandleStop(std::make_shared<bool>(false), nullptr); },
              [&](const std::shared_ptr<VideoFrame>& f) { service->HandleEncodeH264(f, nullptr); },
              [&](const std::shared_ptr<AudioFrame>& f) { service->HandleEncodeAAC(f, nullptr); }});
  }
}

// Another stream type leaves the check, the start and the stop to the other output: nothing is
// made, nothing said, and the start's answer is left as it was.
TEST_F(OutputSessionTest, OtherStreamTypeIsLeftToTheOtherOutput) {
  auto rtmp = std::make_shared<RtmpOutputService>();
  Prepare(*rtmp, 1);
  rtmp->SetPublisherFactory([](const RtmpServerEntry&) -> std::shared_ptr<AbstractPublisher> {
    ADD_FAILURE() << "an RTMP publisher was made";
    return nullptr;
  });
  auto rtp = std::make_shared<RtpOutputService>();
  rtp->SetPublisherFactory([](const RtpServerEntry&) -> std::shared_ptr<RtpPublisher> {
    ADD_FAILURE() << "an RTP publisher was made";
    return nullptr;
  });
  auto answer = std::make_shared<bool>(true);
  rtmp->HandleCheckRtmpServer(Request(false), nullptr);
  rtmp->HandleStart(answer, nullptr);
  rtmp->HandleStop(answer, nullptr);
  EXPECT_TRUE(*answer);
  Prepare(*rtp, 0);
  rtp->HandleCheckStreamServer(Request(true), nullptr);
  rtp->HandleStartPushStream(answer, nullptr);
  rtp->HandleStopPushStream(answer, nullptr);
  EXPECT_TRUE(*answer);
  EXPECT_EQ(notices->log, Notices{});
}

TEST_F(OutputSessionTest, RtmpStartNoServerTookSendsNothing) {
  auto service = std::make_shared<RtmpOutputService>();
  Prepare(*service, 0);
  service->SetPublisherFactory([this](const RtmpServerEntry&) {
    auto one = std::make_shared<FakeRtmpPublisher>(wire, false);
    made = one;
    return one;
  });
  service->HandleCheckRtmpServer(Request(false), nullptr);
  auto result = std::make_shared<bool>(true);
  service->HandleStart(result, nullptr);
  EXPECT_FALSE(*result);
  auto frame = std::make_shared<AudioFrame>();
  frame->data = std::make_shared<std::string>("aac");
  service->HandleEncodeAAC(frame, nullptr);
  EXPECT_EQ(wire.audio, 0);
  EXPECT_EQ(notices->log, Notices{"error 81"});
  EXPECT_FALSE(made.expired()) << "the group no server took is let go; it would reconnect";
}

TEST_F(OutputSessionTest, RtpLive) {
  const Case cases[] = {
      {"a start before any check is refused", {kStart, kVideo, kAudio}, {"error 81"}, 0, 0, {false}},
      {"units go out between start and stop",
       {kCheck, kStart, kVideo, kAudio, kStop, kVideo, kAudio}, {}, 1, 1, {true}},
      {"parameter sets go out with their picture", {kCheck, kStart, kSets, kVideo}, {}, 1, 0, {true}, false, true},
      {"a server back within the deadline resumes the live", {kCheck, kStart, kUp, kDown, kUp, kVideo},
       {"error 19", "error 0"}, 1, 0, {true}},
      {"a loss without recovery stops the live at the deadline",
       {kCheck, kStart, kUp, kDown, kDeadline, kStop, kVideo},
       {"error 19", "error 20", "stopped", "stop live"}, 0, 0, {true}},
      {"a loss keeps the deadline pending", {kCheck, kStart, kUp, kDown}, {"error 19"}, 0, 0, {true}, true},
      {"a stop after a loss ends the deadline", {kCheck, kStart, kUp, kDown, kStop, kLateDeadline},
       {"error 19"}, 0, 0, {true}},
      {"a loss while not pushing refuses the next start", {kCheck, kUp, kDown, kStart, kUp, kStart},
       {"error 81"}, 0, 0, {false, true}},
      {"a new check after a loss lets the live start", {kCheck, kUp, kDown, kCheck, kStart, kVideo}, {}, 1, 0,
       {true}},
  };
  for (const Case& c : cases) {
    auto service = std::make_shared<RtpOutputService>();
    Prepare(*service, 1);
    *notices = RecordedNotices();
    wire = Wire();
    timer = FakeTimer();
    service->SetPublisherFactory([this](const RtpServerEntry& entry) {
      auto one = std::make_shared<FakeRtpPublisher>(entry, wire);
      made = one;
      return one;
    });
    Drive(c, {[&] { service->HandleCheckStreamServer(Request(true), nullptr); },
              [&] {
                auto result = std::make_shared<bool>(false);
                service->HandleStartPushStream(result, nullptr);
                return *result;
              },
              [&] { service->HandleStopPushStream(std::make_shared<bool>(false), nullptr); },
              [&](const std::shared_ptr<VideoFrame>& f) { service->HandleEncodeH264(f, nullptr); },
              [&](const std::shared_ptr<AudioFrame>& f) { service->HandleEncodeAAC(f, nullptr); }});
  }
}

}  // namespace
}  // namespace corvane_test
