// The output services' live logic without a server or a clock: fake publishers, a timer whose
// tasks run when the test says so, and the notices recorded in order. Sequences of events and
// what they lead to (units handed to the publishers, notices, the deadline); every event in
// every live state; a recovery racing the deadline; the deadline and its service's lifetime.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "application/component/timer.h"
#include "service/output/rtmp_output_service.h"
#include "service/output/rtp_output_service.h"
#include "service/output/rtp_publisher.h"
#include "tests/service/output/fake_rtmp_adapter.h"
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
    std::lock_guard<std::mutex> lock(mutex);
    pending[name] = task;
    last = task;
  }
  bool AddAbsoluteTask(const std::string&, const std::function<void()>&, struct tm) override { return false; }
  void ModifyTask(const std::string&, const std::function<void()>&, const std::chrono::nanoseconds&, bool,
                  bool) override {}
  bool ModifyAbsoluteTask(const std::string&, const std::function<void()>&, struct tm) override { return false; }
  void RemoveTask(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex);
    pending.erase(name);
  }
  void RemoveAbsoluteTask(const std::string&) override {}

  // The deadline comes: the pending task runs once.
  void Expire() {
    std::map<std::string, std::function<void()>> all;
    {
      std::lock_guard<std::mutex> lock(mutex);
      all.swap(pending);
    }
    for (auto& [name, task] : all) task();
  }
  // The newest task runs, also when it was removed meanwhile; a task that ran is gone.
  void ExpireLate() {
    const std::function<void()> task = Last();
    {
      std::lock_guard<std::mutex> lock(mutex);
      pending.clear();
    }
    task();
  }
  std::function<void()> Last() {
    std::lock_guard<std::mutex> lock(mutex);
    return last ? last : [] {};
  }
  bool Pending() {
    std::lock_guard<std::mutex> lock(mutex);
    return !pending.empty();
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    pending.clear();
    last = nullptr;
  }

 private:
  std::mutex mutex;
  std::map<std::string, std::function<void()>> pending;  // guarded by mutex
  std::function<void()> last;                            // guarded by mutex
};

// The notices in order; `onNotice` runs after each is recorded, on the posting thread.
class RecordedNotices : public LiveNotices {
 public:
  void Error(int code) override { Add("error " + std::to_string(code)); }
  void Report(const char* code) override { Add(code); }
  // The lives taken and ended are kept apart from the log, by generation.
  void Started(uint64_t live) override {
    std::lock_guard<std::mutex> lock(mutex);
    started.push_back(live);
  }
  void Stopped(uint64_t live) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopped.push_back(live);
    }
    Add("stopped");
  }
  void StopLive() override { Add("stop live"); }
  Notices Log() {
    std::lock_guard<std::mutex> lock(mutex);
    return log;
  }
  std::vector<uint64_t> Started() {
    std::lock_guard<std::mutex> lock(mutex);
    return started;
  }
  std::vector<uint64_t> Stopped() {
    std::lock_guard<std::mutex> lock(mutex);
    return stopped;
  }
  std::function<void(const std::string&)> onNotice;

 private:
  void Add(const std::string& notice) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      log.push_back(notice);
    }
    if (onNotice) onNotice(notice);
  }
  std::mutex mutex;
  Notices log;                    // guarded by mutex
  std::vector<uint64_t> started;  // guarded by mutex
  std::vector<uint64_t> stopped;  // guarded by mutex
};

// What a publisher was handed and how its server answers.
struct Wire {
  int video = 0, audio = 0;
  std::atomic<bool> online{false};
  std::atomic<bool> takes{true};  // a server takes the RTMP start
  int published = 0;              // RTMP starts not stopped since (taken or retrying)
  std::shared_ptr<StreamData> lastVideo;
  std::function<void()> duringStart;  // runs while an RTMP start waits for its server
  void Reset() {
    video = audio = published = 0;
    online = false;
    takes = true;
    lastVideo = nullptr;
    duringStart = nullptr;
  }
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
  bool Start() override {
    // Once, for the start of this test's making.
    if (auto during = std::exchange(wire_.duringStart, nullptr)) during();
    const bool taken = takes_ && wire_.takes;
    ++wire_.published;  // a start no server took goes on retrying until it is stopped
    return taken;
  }
  void Stop() override { wire_.published = 0; }
  ~FakeRtmpPublisher() override { Stop(); }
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
// kStartNotTaken: a start that no RTMP server takes. kLateDeadline: the newest deadline task runs,
// also when it was removed (the timer thread had taken it). kCheckMoved: a check that finds the
// server at another address, so a start publishes to another URL.
enum Event {
  kCheck, kStart, kStartNotTaken, kStop, kUp, kDown, kDeadline, kLateDeadline, kSets, kVideo, kAudio, kCheckMoved
};
const char* const kEventNames[] = {"check", "start",    "start not taken", "stop", "up",  "down",
                                   "deadline", "late deadline", "sets", "video", "audio", "check moved"};

struct Case {
  const char* name;
  std::vector<Event> events;
  Notices notices;
  int video, audio;  // units the publishers were handed
  std::vector<bool> starts;  // the answers to the starts, in order
  bool deadlinePending = false;
  bool sets = false;  // the last picture carries the parameter sets
};

// What a test does to a service: the handlers it calls directly, as the bus would. `service` is
// the one strong reference to it.
struct Ops {
  std::shared_ptr<void> service;
  std::function<LiveState()> state;
  std::function<void()> check;
  std::function<void()> checkMoved;
  std::function<bool()> start;
  std::function<void()> stop;
  std::function<void(const std::shared_ptr<VideoFrame>&)> video;
  std::function<void(const std::shared_ptr<AudioFrame>&)> audio;
};

// One server answering at 10.0.0.1; a fake publisher per live (RTMP) or per check (RTP).
class OutputSessionTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    Config().SetInt("server_check.interval", 3600);  // real publishers' checks run when the test says so
  }
  void TearDown() override {
    Config().Remove("server_check.interval");
    RuntimeTest::TearDown();
  }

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

  // A fresh service of either kind, fresh notices, timer and wire. `takes`: the RTMP publishers'
  // starts succeed.
  Ops Rtmp(bool takes = true) {
    Fresh();
    auto service = Made<RtmpOutputService>(0);
    service->SetPublisherFactory([this, takes](const RtmpServerEntry& entry) {
      EXPECT_TRUE(entry.BuildUrl() == "rtmp://10.0.0.1:0/live/live-1" ||
                  entry.BuildUrl() == "rtmp://10.0.0.2:0/live/live-1")
          << entry.BuildUrl();
      auto one = std::make_shared<FakeRtmpPublisher>(wire, takes);
      made = one;
      return one;
    });
    return OpsOf(service, &RtmpOutputService::HandleCheckRtmpServer, &RtmpOutputService::HandleStart,
                 &RtmpOutputService::HandleStop);
  }
  Ops Rtp() {
    Fresh();
    auto service = Made<RtpOutputService>(1);
    service->SetPublisherFactory([this](const RtpServerEntry& entry) {
      auto one = std::make_shared<FakeRtpPublisher>(entry, wire);
      made = one;
      return one;
    });
    return OpsOf(service, &RtpOutputService::HandleCheckStreamServer, &RtpOutputService::HandleStartPushStream,
                 &RtpOutputService::HandleStopPushStream);
  }
  // Made apart from its control block, so its memory goes with its last strong reference and
  // AddressSanitizer sees a use after that.
  template <typename Service>
  std::shared_ptr<Service> Made(int streamType) {
    std::shared_ptr<Service> service(new Service);
    Prepare(*service, streamType);
    return service;
  }
  template <typename Service>
  static Ops OpsOf(const std::shared_ptr<Service>& service,
                   void (Service::*check)(const StreamStartParam&, std::nullptr_t),
                   void (Service::*start)(const std::shared_ptr<bool>&, std::nullptr_t),
                   void (Service::*stop)(const std::shared_ptr<bool>&, std::nullptr_t)) {
    Service* s = service.get();
    return {service,
            [s] { return s->State(); },
            [s, check] { (s->*check)(Request(std::is_same<Service, RtpOutputService>::value), nullptr); },
            [s, check] { (s->*check)(Request(std::is_same<Service, RtpOutputService>::value, "10.0.0.2"), nullptr); },
            [s, start] {
              auto result = std::make_shared<bool>(false);
              (s->*start)(result, nullptr);
              return *result;
            },
            [s, stop] { (s->*stop)(std::make_shared<bool>(false), nullptr); },
            [s](const std::shared_ptr<VideoFrame>& f) { s->HandleEncodeH264(f, nullptr); },
            [s](const std::shared_ptr<AudioFrame>& f) { s->HandleEncodeAAC(f, nullptr); }};
  }
  void Fresh() {
    notices = std::make_shared<RecordedNotices>();
    wire.Reset();
    timer.Reset();
    made.reset();
  }

  void Drive(const Case& c, const Ops& ops) {
    SCOPED_TRACE(c.name);
    std::vector<bool> starts;
    for (Event event : c.events) Apply(event, ops, starts);
    EXPECT_EQ(notices->Log(), c.notices);
    EXPECT_EQ(wire.video, c.video);
    EXPECT_EQ(wire.audio, c.audio);
    EXPECT_EQ(starts, c.starts);
    EXPECT_EQ(timer.Pending(), c.deadlinePending);
    if (wire.lastVideo) {
      // A picture goes out whole: with the sets before it, its end marked.
      const std::string expected = c.sets ? std::string("\0\0\0\1\x67sps\0\0\0\1\x68pps", 16) : "";
      EXPECT_EQ(std::string(wire.lastVideo->data.begin(), wire.lastVideo->data.end()),
                expected + std::string("\0\0\0\1\x65xyz", 8));
      EXPECT_TRUE(wire.lastVideo->pictureEnd);
    }
  }

  // One event; the answers of starts are appended to `starts`.
  void Apply(Event event, const Ops& ops, std::vector<bool>& starts) {
    switch (event) {
      case kCheck: ops.check(); break;
      case kCheckMoved: ops.checkMoved(); break;
      case kStart: starts.push_back(ops.start()); break;
      case kStartNotTaken:
        wire.takes = false;
        starts.push_back(ops.start());
        wire.takes = true;
        break;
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

  // The server of the last made publisher comes or goes; the publisher reports it as its check
  // would.
  void Report(bool up) {
    wire.online = up;
    auto publisher = made.lock();
    if (!publisher) return;
    if (up) publisher->NotifyConnected();
    else publisher->NotifyDisconnected();
  }

  // A list for the service's checks' thread, checked by `check`.
  static void Submit(const Ops& ops, bool rtp, const AnyServerCheck& check) {
    if (rtp) {
      auto service = std::static_pointer_cast<RtpOutputService>(ops.service);
      service->SetServerCheck(check);
      service->Submit(Request(true));
    } else {
      auto service = std::static_pointer_cast<RtmpOutputService>(ops.service);
      service->SetServerCheck(check);
      service->Submit(Request(false));
    }
  }

  static StreamStartParam Request(bool rtp, const char* address = "10.0.0.1") {
    StreamStartParam param;
    param.liveId = "live-1";
    if (rtp) {
      RtpServerInfo server;
      server.id = "s";
      server.ips = {address};
      param.rtpServers = {server};
    } else {
      RtmpServerInfo server;
      server.id = "s";
      server.ips = {address};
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
      {"a start again during the live keeps it and tells nothing", {kCheck, kStart, kUp, kStart, kVideo},
       {"rtmpConnected"}, 1, 0, {true, true}},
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
      {"a server list during a loss is for the next start: the loss keeps its deadline",
       {kCheck, kStart, kUp, kDown, kCheck, kDeadline, kVideo},
       {"rtmpConnected", "rtmpDisconnected", "error 19", "error 20", "stopped"}, 0, 0, {true}},
      {"a start after a list during a loss goes to the listed servers, which end the loss once one takes it",
       {kCheck, kStart, kUp, kDown, kCheck, kStart, kUp, kVideo},
       {"rtmpConnected", "rtmpDisconnected", "error 19", "error 0", "rtmpReconnected", "rtmpConnected"}, 1, 0,
       {true, true}},
      {"a stop after a loss ends the deadline; the next start is refused",
       {kCheck, kStart, kUp, kDown, kStop, kLateDeadline, kVideo, kStart},
       {"rtmpConnected", "rtmpDisconnected", "error 19", "error 81"}, 0, 0, {true, false}},
      {"a loss after the stop tells the user nothing", {kCheck, kStart, kUp, kDown, kStop, kUp, kDown},
       {"rtmpConnected", "rtmpDisconnected", "error 19", "rtmpConnected", "rtmpDisconnected"}, 0, 0, {true}},
      {"the first connect of the next live is no recovery",
       {kCheck, kStart, kUp, kDown, kStop, kCheck, kStart, kUp},
       {"rtmpConnected", "rtmpDisconnected", "error 19", "rtmpConnected"}, 0, 0, {true, true}},
  };
  for (const Case& c : cases) Drive(c, Rtmp());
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
  EXPECT_EQ(notices->Log(), Notices{});
}

TEST_F(OutputSessionTest, RtmpStartNoServerTookSendsNothing) {
  Ops ops = Rtmp(false);
  ops.check();
  EXPECT_FALSE(ops.start());
  auto frame = std::make_shared<AudioFrame>();
  frame->data = std::make_shared<std::string>("aac");
  ops.audio(frame);
  EXPECT_EQ(wire.audio, 0);
  EXPECT_EQ(notices->Log(), Notices{"error 81"});
  EXPECT_FALSE(made.expired()) << "the group no server took is let go; its checks would report no more";
  EXPECT_EQ(wire.published, 0);
}

TEST_F(OutputSessionTest, RtpLive) {
  const Case cases[] = {
      {"a start before any check is refused", {kStart, kVideo, kAudio}, {"error 81"}, 0, 0, {false}},
      {"units go out between start and stop",
       {kCheck, kStart, kVideo, kAudio, kStop, kVideo, kAudio}, {}, 1, 1, {true}},
      {"a start again during the live keeps it and tells nothing", {kCheck, kStart, kUp, kStart, kVideo}, {}, 1, 0,
       {true, true}},
      {"parameter sets go out with their picture", {kCheck, kStart, kSets, kVideo}, {}, 1, 0, {true}, false, true},
      {"a server back within the deadline resumes the live", {kCheck, kStart, kUp, kDown, kUp, kVideo},
       {"error 19", "error 0"}, 1, 0, {true}},
      {"a loss without recovery stops the live at the deadline",
       {kCheck, kStart, kUp, kDown, kDeadline, kStop, kVideo},
       {"error 19", "error 20", "stopped", "stop live"}, 0, 0, {true}},
      {"a loss keeps the deadline pending", {kCheck, kStart, kUp, kDown}, {"error 19"}, 0, 0, {true}, true},
      {"a check that connects a new group during a loss ends it as a recovery",
       {kCheck, kStart, kUp, kDown, kCheck, kLateDeadline, kVideo}, {"error 19", "error 0"}, 1, 0, {true}},
      {"a stop after a loss ends the deadline", {kCheck, kStart, kUp, kDown, kStop, kLateDeadline},
       {"error 19"}, 0, 0, {true}},
      {"a loss while not pushing refuses the next start", {kCheck, kUp, kDown, kStart, kUp, kStart},
       {"error 81"}, 0, 0, {false, true}},
      {"a new check after a loss lets the live start", {kCheck, kUp, kDown, kCheck, kStart, kVideo}, {}, 1, 0,
       {true}},
  };
  for (const Case& c : cases) Drive(c, Rtp());
}

// A start that comes while a list is being checked is answered at once, without waiting for the
// check, and runs when it ends, on what it found; one that then fails tells the front end, which
// was told it started, that the live stopped.
TEST_F(OutputSessionTest, StartDuringACheckIsAnsweredAtOnceAndFollowsIt) {
  struct Deferred {
    const char* name;
    bool rtp;
    bool found;  // the check finds the server
    bool takes;  // RTMP: the server takes the start
    LiveState state;
    Notices notices;
  };
  const Deferred cases[] = {
      {"RTMP, taken", false, true, true, LiveState::kLive, {}},
      {"RTMP, no server takes it", false, true, false, LiveState::kReady, {"error 81", "stopped"}},
      {"RTMP, the check finds none", false, false, true, LiveState::kIdle,
       {"noRtmpServers", "error 81", "stopped"}},
      {"RTP, the gate opens", true, true, true, LiveState::kLive, {}},
      {"RTP, the check finds none", true, false, true, LiveState::kIdle, {"error 81", "stopped"}},
  };
  for (const Deferred& c : cases) {
    SCOPED_TRACE(c.name);
    Ops ops = c.rtp ? Rtp() : Rtmp(c.takes);
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    AnyServerCheck check = [&, found = c.found](const std::vector<std::string>& ips, unsigned short,
                                                 std::string& ip) {
      entered.set_value();
      released.wait();
      ip = ips.front();
      return found;
    };
    Submit(ops, c.rtp, check);
    entered.get_future().wait();
    EXPECT_TRUE(ops.start()) << "a start waiting for the check is answered as started";
    EXPECT_EQ(notices->Log(), Notices{});
    release.set_value();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((ops.state() != c.state || notices->Log() != c.notices) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(ops.state(), c.state) << LiveStateName(ops.state());
    EXPECT_EQ(notices->Log(), c.notices);
    // Only a start taken wakes the encoders: the live it announces is the one a failure ends.
    const std::vector<uint64_t> started = notices->Started(), stopped = notices->Stopped();
    if (c.state == LiveState::kLive) {
      EXPECT_EQ(started.size(), 1u);
      EXPECT_TRUE(stopped.empty());
    } else {
      EXPECT_TRUE(started.empty());
      ASSERT_EQ(stopped.size(), 1u);
    }
    ops.stop();  // waits for the start on the checks' thread
  }
}

// A lost live, a start while a check runs (answered as started), and the deadline during the
// check: the front end is told the live stopped (error 20 and the live's end), and the start,
// when the check is done, does nothing: no publication, no live announced, no error 81. Without
// the deadline the start is taken on the check's servers and announces a live newer than the
// lost one.
TEST_F(OutputSessionTest, ADeadlineDuringTheCheckAStartWaitsForEndsTheStartToo) {
  struct Deferred {
    const char* name;
    bool rtp;
    bool deadline;  // the deadline comes during the check
    LiveState state;
    Notices notices;  // from the start on
  };
  const Deferred cases[] = {
      {"RTMP, the deadline during the check", false, true, LiveState::kReady, {"error 20", "stopped"}},
      {"RTMP, the check first", false, false, LiveState::kLive, {"error 0", "rtmpReconnected"}},
      {"RTP, the deadline during the check", true, true, LiveState::kReady, {"error 20", "stopped", "stop live"}},
      {"RTP, the check first", true, false, LiveState::kLive, {"error 0"}},
  };
  for (const Deferred& c : cases) {
    SCOPED_TRACE(c.name);
    Ops ops = c.rtp ? Rtp() : Rtmp();
    std::vector<bool> starts;
    for (Event event : {kCheck, kStart, kUp, kDown}) Apply(event, ops, starts);
    ASSERT_EQ(ops.state(), LiveState::kLost) << LiveStateName(ops.state());
    const std::vector<uint64_t> lost = notices->Started();
    ASSERT_EQ(lost.size(), 1u);
    const std::shared_ptr<AbstractPublisher> publisher = made.lock();
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    AnyServerCheck check = [&](const std::vector<std::string>& ips, unsigned short, std::string& ip) {
      entered.set_value();
      released.wait();
      ip = ips.front();
      return true;
    };
    Submit(ops, c.rtp, check);
    entered.get_future().wait();
    const size_t from = notices->Log().size();
    EXPECT_TRUE(ops.start()) << "a start waiting for the check is answered as started";
    if (c.deadline) timer.Expire();
    release.set_value();
    const auto log = [&] {
      const Notices all = notices->Log();
      return Notices(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((ops.state() != c.state || log() != c.notices) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // for a start that would follow
    EXPECT_EQ(ops.state(), c.state) << LiveStateName(ops.state());
    EXPECT_EQ(log(), c.notices);
    const std::vector<uint64_t> started = notices->Started(), stopped = notices->Stopped();
    if (c.deadline) {
      EXPECT_EQ(started, lost) << "a live was announced after its start was told stopped";
      EXPECT_EQ(stopped, lost) << "the deadline ends the lost live, by its generation";
      if (!c.rtp) {
        EXPECT_EQ(made.lock(), publisher) << "the cancelled start made publishers";
      }
    } else {
      ASSERT_EQ(started.size(), 2u);
      EXPECT_GT(started[1], started[0]);
      EXPECT_TRUE(stopped.empty());
    }
    ops.stop();
  }
}

// Every event in every state. Each state is reached by a short sequence that leaves it publishers
// that can report (and, for the not-ready state, the removed deadline of an earlier loss); then
// one event (a report as the server's publisher makes it, through its group, which folds a
// repeated connect report away): the state it leads to, the notices it posts, whether a deadline pends afterwards
// and (RTMP) whether a publication stands. A start answers false exactly when it posts error 81,
// and the gate is open exactly while the live runs or is lost.
struct Transition {
  LiveState from;
  Event event;
  LiveState to;
  Notices notices;
  bool pending;
  int published;  // RTMP: starts taken and not stopped
};

class LiveStateTable : public OutputSessionTest {
 protected:
  void Expect(const std::function<Ops()>& make, const std::map<LiveState, std::vector<Event>>& reach,
              const std::vector<Transition>& table, bool rtmp) {
    for (const Transition& t : table) {
      SCOPED_TRACE(std::string(LiveStateName(t.from)) + ", " + kEventNames[t.event]);
      Ops ops = make();
      std::vector<bool> starts;
      for (Event event : reach.at(t.from)) Apply(event, ops, starts);
      ASSERT_EQ(ops.state(), t.from) << LiveStateName(ops.state());
      const size_t before = notices->Log().size();
      starts.clear();
      Apply(t.event, ops, starts);
      EXPECT_EQ(ops.state(), t.to) << LiveStateName(ops.state());
      const Notices log = notices->Log();
      EXPECT_EQ(Notices(log.begin() + static_cast<std::ptrdiff_t>(before), log.end()), t.notices);
      if (!starts.empty()) {
        EXPECT_EQ(starts[0], std::count(t.notices.begin(), t.notices.end(), "error 81") == 0);
      }
      EXPECT_EQ(timer.Pending(), t.pending);
      if (rtmp) {
        EXPECT_EQ(wire.published, t.published);
      }
      const int video = wire.video;
      Apply(kVideo, ops, starts);
      const bool open = t.to == LiveState::kLive || t.to == LiveState::kLost || t.to == LiveState::kLostListed;
      EXPECT_EQ(wire.video - video, open ? 1 : 0) << "the gate";
    }
  }
};

TEST_F(LiveStateTable, Rtmp) {
  using S = LiveState;
  const Notices lost{"rtmpDisconnected", "error 19"};
  const Notices back{"rtmpConnected", "error 0", "rtmpReconnected"};
  const Notices refused{"error 81"};
  const Notices ended{"error 20", "stopped"};
  const std::map<S, std::vector<Event>> reach = {
      {S::kIdle, {kCheck, kStart, kUp, kDown, kStop}},  // stopped while lost
      {S::kReady, {kCheck, kStartNotTaken}},
      {S::kLive, {kCheck, kStart, kUp}},
      {S::kLost, {kCheck, kStart, kUp, kDown}},
      {S::kLostListed, {kCheck, kStart, kUp, kDown, kCheck}},
  };
  const std::vector<Transition> table = {
      {S::kIdle, kCheck, S::kReady, {}, false, 0},
      {S::kIdle, kStart, S::kIdle, refused, false, 0},
      {S::kIdle, kStartNotTaken, S::kIdle, refused, false, 0},
      {S::kIdle, kStop, S::kIdle, {}, false, 0},
      {S::kIdle, kUp, S::kReady, {"rtmpConnected"}, false, 0},
      {S::kIdle, kDown, S::kIdle, {}, false, 0},
      {S::kIdle, kLateDeadline, S::kIdle, {}, false, 0},

      {S::kReady, kCheck, S::kReady, {}, false, 0},
      {S::kReady, kStart, S::kLive, {}, false, 1},
      {S::kReady, kStartNotTaken, S::kReady, refused, false, 0},
      {S::kReady, kStop, S::kReady, {}, false, 0},
      {S::kReady, kUp, S::kReady, {"rtmpConnected"}, false, 0},
      {S::kReady, kDown, S::kIdle, {"rtmpDisconnected"}, false, 0},
      {S::kReady, kLateDeadline, S::kReady, {}, false, 0},

      {S::kLive, kCheck, S::kLive, {}, false, 1},
      // A start during a live on the same servers keeps its publication: nothing starts, nothing
      // is told (a start to another server: RtmpEventsDuringAStart).
      {S::kLive, kStart, S::kLive, {}, false, 1},
      {S::kLive, kStartNotTaken, S::kLive, {}, false, 1},
      {S::kLive, kStop, S::kReady, {}, false, 0},
      {S::kLive, kUp, S::kLive, {}, false, 1},  // the group passes on its first connect only
      {S::kLive, kDown, S::kLost, lost, true, 1},
      {S::kLive, kLateDeadline, S::kLive, {}, false, 1},

      {S::kLost, kCheck, S::kLostListed, {}, true, 1},
      {S::kLost, kStart, S::kLost, refused, true, 1},
      {S::kLost, kStartNotTaken, S::kLost, refused, true, 1},
      {S::kLost, kStop, S::kIdle, {}, false, 0},
      {S::kLost, kUp, S::kLive, back, false, 1},
      {S::kLost, kDown, S::kLost, {}, true, 1},
      // The publishers go on reconnecting; media is no longer handed over.
      {S::kLost, kLateDeadline, S::kIdle, ended, false, 1},

      {S::kLostListed, kCheck, S::kLostListed, {}, true, 1},
      // The start goes to the servers of the list in place of the lost ones: taken, the live is
      // back; not taken, it is over.
      {S::kLostListed, kStart, S::kLive, {"error 0", "rtmpReconnected"}, false, 1},
      {S::kLostListed, kStartNotTaken, S::kReady, {"error 81", "stopped"}, false, 0},
      {S::kLostListed, kStop, S::kReady, {}, false, 0},
      {S::kLostListed, kUp, S::kLive, back, false, 1},
      {S::kLostListed, kDown, S::kLostListed, {}, true, 1},
      {S::kLostListed, kLateDeadline, S::kReady, ended, false, 1},
  };
  Expect([this] { return Rtmp(); }, reach, table, true);
}

// While an RTMP start makes and starts its publishers (up to seconds for a server that does not
// answer), the new publishers may report, the deadline of a loss the start took over may come,
// and a check may come (which the start drops). The outcome decides: the state it ends in, what
// the user is told, whether a deadline pends. Starts and stops do not overlap (the service
// serialises them).
TEST_F(LiveStateTable, RtmpEventsDuringAStart) {
  using S = LiveState;
  struct During {
    S from;
    Event event;  // kVideo: nothing comes
    bool takes;
    S to;
    Notices notices;
    bool pending;
  };
  const std::map<S, std::vector<Event>> reach = {
      {S::kReady, {kCheck, kStartNotTaken}},
      // The server moved: the start is a new one, on its new address.
      {S::kLive, {kCheck, kStart, kUp, kCheckMoved}},
      {S::kLostListed, {kCheck, kStart, kUp, kDown, kCheck}},
  };
  const Notices back{"error 0", "rtmpReconnected"};
  const std::vector<During> table = {
      {S::kReady, kVideo, true, S::kLive, {}, false},
      {S::kReady, kVideo, false, S::kReady, {"error 81"}, false},
      {S::kReady, kUp, true, S::kLive, {"rtmpConnected"}, false},
      {S::kReady, kUp, false, S::kReady, {"rtmpConnected", "error 81"}, false},
      // Its server went while it started: lost from its first moment.
      {S::kReady, kDown, true, S::kLost, {"rtmpDisconnected", "error 19"}, true},
      {S::kReady, kDown, false, S::kIdle, {"rtmpDisconnected", "error 81"}, false},
      {S::kReady, kCheck, true, S::kLive, {}, false},

      // The new group's server answers at once (its first report comes during the start); one no
      // server takes ends the live it replaced.
      {S::kLive, kVideo, true, S::kLive, {"rtmpConnected"}, false},
      {S::kLive, kVideo, false, S::kReady, {"rtmpConnected", "error 81", "stopped"}, false},
      {S::kLive, kDown, true, S::kLost, {"rtmpConnected", "rtmpDisconnected", "error 19"}, true},
      {S::kLive, kDown, false, S::kIdle, {"rtmpConnected", "rtmpDisconnected", "error 81", "stopped"}, false},

      // The lost live's publishers go with the start, and so does its loss: its deadline ends
      // nothing, and a report of the new servers tells no recovery before the start's answer.
      {S::kLostListed, kVideo, true, S::kLive, back, false},
      {S::kLostListed, kVideo, false, S::kReady, {"error 81", "stopped"}, false},
      {S::kLostListed, kUp, true, S::kLive, {"rtmpConnected", "error 0", "rtmpReconnected"}, false},
      {S::kLostListed, kUp, false, S::kReady, {"rtmpConnected", "error 81", "stopped"}, false},
      {S::kLostListed, kLateDeadline, true, S::kLive, back, false},
      {S::kLostListed, kLateDeadline, false, S::kReady, {"error 81", "stopped"}, false},
      {S::kLostListed, kDown, true, S::kLost, {"rtmpDisconnected", "error 19"}, true},
  };
  for (const During& d : table) {
    SCOPED_TRACE(std::string(LiveStateName(d.from)) + ", " + kEventNames[d.event] +
                 (d.takes ? ", taken" : ", not taken"));
    Ops ops = Rtmp();
    std::vector<bool> starts;
    for (Event event : reach.at(d.from)) Apply(event, ops, starts);
    ASSERT_EQ(ops.state(), d.from) << LiveStateName(ops.state());
    const size_t before = notices->Log().size();
    starts.clear();
    LiveState during = d.from;
    wire.duringStart = [&] {
      during = ops.state();
      // From another thread, as reports, checks and the timer come.
      if (d.event != kVideo) std::thread([&] { Apply(d.event, ops, starts); }).join();
    };
    Apply(d.takes ? kStart : kStartNotTaken, ops, starts);
    EXPECT_EQ(during, S::kStarting) << LiveStateName(during);
    EXPECT_EQ(ops.state(), d.to) << LiveStateName(ops.state());
    const Notices log = notices->Log();
    EXPECT_EQ(Notices(log.begin() + static_cast<std::ptrdiff_t>(before), log.end()), d.notices);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0], d.takes);
    EXPECT_EQ(timer.Pending(), d.pending);
  }
}

// RTP has no start that a server takes or refuses (the gate opens on the servers of the last
// check) and no server list kept apart during a loss: a check that connects new servers ends it.
TEST_F(LiveStateTable, Rtp) {
  using S = LiveState;
  const std::map<S, std::vector<Event>> reach = {
      {S::kIdle, {kCheck, kStart, kUp, kDown, kStop}},  // stopped while lost
      {S::kReady, {kCheck}},
      {S::kLive, {kCheck, kStart, kUp}},
      {S::kLost, {kCheck, kStart, kUp, kDown}},
  };
  const std::vector<Transition> table = {
      {S::kIdle, kCheck, S::kReady, {}, false, 0},
      {S::kIdle, kStart, S::kIdle, {"error 81"}, false, 0},
      {S::kIdle, kStop, S::kIdle, {}, false, 0},
      {S::kIdle, kUp, S::kReady, {}, false, 0},
      {S::kIdle, kDown, S::kIdle, {}, false, 0},
      {S::kIdle, kLateDeadline, S::kIdle, {}, false, 0},

      {S::kReady, kCheck, S::kReady, {}, false, 0},
      {S::kReady, kStart, S::kLive, {}, false, 0},
      {S::kReady, kStop, S::kReady, {}, false, 0},
      {S::kReady, kUp, S::kReady, {}, false, 0},
      {S::kReady, kDown, S::kIdle, {}, false, 0},
      {S::kReady, kLateDeadline, S::kReady, {}, false, 0},

      {S::kLive, kCheck, S::kLive, {}, false, 0},
      {S::kLive, kStart, S::kLive, {}, false, 0},
      {S::kLive, kStop, S::kReady, {}, false, 0},
      {S::kLive, kUp, S::kLive, {}, false, 0},
      {S::kLive, kDown, S::kLost, {"error 19"}, true, 0},
      {S::kLive, kLateDeadline, S::kLive, {}, false, 0},

      {S::kLost, kCheck, S::kLive, {"error 0"}, false, 0},
      {S::kLost, kStart, S::kLost, {"error 81"}, true, 0},
      {S::kLost, kStop, S::kIdle, {}, false, 0},
      {S::kLost, kUp, S::kLive, {"error 0"}, false, 0},
      {S::kLost, kDown, S::kLost, {}, true, 0},
      {S::kLost, kLateDeadline, S::kIdle, {"error 20", "stopped", "stop live"}, false, 0},
  };
  Expect([this] { return Rtp(); }, reach, table, false);
}

// Real publishers over a fake library: a live the user stopped while its servers were gone, or
// one no server took, leaves nothing published, also once the server answers again; the next
// start publishes.
TEST_F(OutputSessionTest, RtmpStoppedOrRefusedLiveLeavesNothingPublished) {
  struct Live {
    const char* name;
    bool takes;  // the server takes the first start
    bool lose;   // its page goes away during the live, which is then stopped
    Notices notices;
  };
  const Live cases[] = {
      {"a stop while every server is gone", true, true,
       {"rtmpConnected", "rtmpDisconnected", "error 19", "rtmpConnected"}},
      {"a start no server took", false, false, {"rtmpConnected", "error 81"}},
  };
  for (const Live& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    FakeRtmpServer server;
    server.takes = c.takes;
    std::weak_ptr<RtmpPublisher> last;
    auto service = std::make_shared<RtmpOutputService>();
    Prepare(*service, 0);
    service->SetPublisherFactory([&](const RtmpServerEntry& entry) {
      auto one = std::make_shared<RtmpPublisher>(entry, server.Links());
      last = one;
      return one;
    });
    auto check = [&](bool page) {
      server.page = page;
      if (auto one = last.lock()) one->CheckRTMPServer();
    };
    auto result = std::make_shared<bool>(false);
    service->HandleCheckRtmpServer(Request(false), nullptr);
    service->HandleStart(result, nullptr);
    EXPECT_EQ(*result, c.takes);
    if (c.lose) {
      check(false);
      service->HandleStop(std::make_shared<bool>(false), nullptr);
    }
    server.takes = true;
    check(true);
    check(true);
    EXPECT_EQ(server.publishing, 0) << "a publisher publishes a live that is not running";
    EXPECT_EQ(notices->Log(), c.notices);
    service->HandleStart(result, nullptr);
    EXPECT_TRUE(*result);
    EXPECT_EQ(server.publishing, 1);
    // A report on a publisher's timer thread holds it for a moment; its adapters use `server`,
    // and a publisher's pointer expires before its destructor has ended them.
    service.reset();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server.alive > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(server.alive, 0) << "an adapter outlives its publisher";
  }
}

// A recovery and the deadline at the same moment, on two threads: each round ends in exactly one
// of notice 0 (the live goes on) and error 20 (it ends).
TEST_F(OutputSessionTest, RecoveryRacingTheDeadlineEndsInExactlyOne) {
  constexpr int kRounds = 3000;
  for (bool rtp : {false, true}) {
    SCOPED_TRACE(rtp ? "RTP" : "RTMP");
    int both = 0, neither = 0;
    for (int round = 0; round < kRounds; ++round) {
      Ops ops = rtp ? Rtp() : Rtmp();
      ops.check();
      ops.start();
      Report(true);
      Report(false);
      const std::function<void()> deadline = timer.Last();
      std::atomic<int> ready{0};
      auto together = [&ready] {
        ++ready;
        while (ready < 2) std::this_thread::yield();
      };
      std::thread recovery([&] {
        together();
        Report(true);
      });
      std::thread ending([&] {
        together();
        deadline();
      });
      recovery.join();
      ending.join();
      const Notices log = notices->Log();
      const bool resumed = std::count(log.begin(), log.end(), "error 0") == 1;
      const bool ended = std::count(log.begin(), log.end(), "error 20") == 1;
      both += resumed && ended;
      neither += !resumed && !ended;
    }
    EXPECT_EQ(both, 0) << "rounds of " << kRounds << " with notice 0 and error 20";
    EXPECT_EQ(neither, 0) << "rounds of " << kRounds << " with neither";
  }
}

// The deadline runs only while its service lives, and holds it while it runs: the last reference
// going while error 20 is pushed, or before a deadline the timer had already taken runs, leaves it
// nothing freed to use (AddressSanitizer would report it).
TEST_F(OutputSessionTest, DeadlineUsesNoServiceThatIsGone) {
  struct Deadline {
    const char* name;
    bool rtp;
    bool goneFirst;  // the service is gone before the deadline runs
    Notices notices;
  };
  const Deadline cases[] = {
      {"RTMP, gone at error 20", false, false,
       {"rtmpConnected", "rtmpDisconnected", "error 19", "error 20", "stopped"}},
      {"RTP, gone at error 20", true, false, {"error 19", "error 20", "stopped", "stop live"}},
      {"RTMP, gone before the deadline", false, true, {"rtmpConnected", "rtmpDisconnected", "error 19"}},
      {"RTP, gone before the deadline", true, true, {"error 19"}},
  };
  for (const Deadline& c : cases) {
    SCOPED_TRACE(c.name);
    Ops ops = c.rtp ? Rtp() : Rtmp();
    ops.check();
    ops.start();
    Report(true);
    Report(false);
    const std::function<void()> deadline = timer.Last();
    std::weak_ptr<void> service = ops.service;
    if (c.goneFirst) {
      ops = Ops();
    } else {
      notices->onNotice = [&ops](const std::string& notice) {
        if (notice == "error 20") ops = Ops();
      };
    }
    deadline();
    EXPECT_TRUE(service.expired());
    EXPECT_EQ(notices->Log(), c.notices);
  }
}

// A publisher with a server of its own; `onAsk` answers one IsServerOnline in place of the flag
// (the fold of its group asks it).
struct OwnServer {
  bool Ask() {
    std::function<bool()> ask;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ask = std::exchange(onAsk, nullptr);
    }
    return ask ? ask() : online.load();
  }
  std::atomic<bool> online{true};
  std::mutex mutex;
  std::function<bool()> onAsk;  // guarded by mutex
};

class OwnRtpPublisher : public RtpPublisher, public OwnServer {
 public:
  explicit OwnRtpPublisher(const RtpServerEntry& server) : RtpPublisher(server) {}
  void Init() override {}
  bool Connect() override { return true; }
  std::string BuildUrl() const override { return "rtp://" + Entry().ip + "/1"; }
  void SetH264Data(std::shared_ptr<StreamData>) override {}
  void SetAacData(std::shared_ptr<StreamData>) override {}
  bool IsServerOnline() override { return Ask(); }
};

class OwnRtmpPublisher : public FakeRtmpPublisher, public OwnServer {
 public:
  explicit OwnRtmpPublisher(Wire& wire) : FakeRtmpPublisher(wire, true) {}
  bool IsServerOnline() override { return Ask(); }
};

// A live carried by a new group (RTP: of a new check; RTMP: of a new start) is not lost by the
// disconnect report of the group it replaced, which was on its way when the groups were swapped:
// the new servers answer and their group, online from its first moment, reports nothing more.
TEST_F(OutputSessionTest, ReportOfAReplacedGroupLosesNoLive) {
  for (bool rtp : {false, true}) {
    SCOPED_TRACE(rtp ? "RTP" : "RTMP");
    Ops ops = rtp ? Rtp() : Rtmp();
    std::vector<std::shared_ptr<OwnServer>> servers;
    std::vector<std::shared_ptr<AbstractPublisher>> publishers;
    if (rtp) {
      std::static_pointer_cast<RtpOutputService>(ops.service)->SetPublisherFactory([&](const RtpServerEntry& entry) {
        auto one = std::make_shared<OwnRtpPublisher>(entry);
        servers.push_back(one);
        publishers.push_back(one);
        return one;
      });
    } else {
      std::static_pointer_cast<RtmpOutputService>(ops.service)->SetPublisherFactory([&](const RtmpServerEntry&) {
        auto one = std::make_shared<OwnRtmpPublisher>(wire);
        servers.push_back(one);
        publishers.push_back(one);
        return one;
      });
    }
    ops.check();
    ASSERT_TRUE(ops.start());
    ASSERT_EQ(ops.state(), LiveState::kLive);
    std::shared_ptr<OwnServer> old = servers.at(0);
    std::shared_ptr<AbstractPublisher> oldPublisher = publishers.at(0);

    // The old server goes; its check reports, and the fold of its group is asking when the groups
    // are swapped.
    std::promise<void> asking, swapped;
    std::shared_future<void> swappedDone = swapped.get_future().share();
    old->online = false;
    {
      std::lock_guard<std::mutex> lock(old->mutex);
      old->onAsk = [&] {
        asking.set_value();
        swappedDone.wait();
        return false;
      };
    }
    std::thread report([&] { oldPublisher->NotifyDisconnected(); });
    asking.get_future().wait();
    if (rtp) {
      ops.check();
    } else {
      // Another server: a start on the live's own would carry the live on with its group.
      StreamStartParam other = Request(false);
      other.rtmpServers[0].ips = {"10.0.0.2"};
      std::static_pointer_cast<RtmpOutputService>(ops.service)->HandleCheckRtmpServer(other, nullptr);
      ASSERT_TRUE(ops.start());
    }
    ASSERT_EQ(servers.size(), 2u);
    swapped.set_value();
    report.join();
    old.reset();
    oldPublisher.reset();
    publishers.clear();

    EXPECT_EQ(ops.state(), LiveState::kLive) << LiveStateName(ops.state());
    EXPECT_FALSE(timer.Pending());
    timer.ExpireLate();
    const Notices log = notices->Log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "error 19") + std::count(log.begin(), log.end(), "error 20"), 0)
        << "the live on the new server was lost and ended: " << ::testing::PrintToString(log);
  }
}

// The bus runs an asynchronous publication on the posting thread when no pool runs (a stopped
// pool at shutdown, or none yet): the deadline's CMD_STOP_LIVE then reaches the RTP stop handler
// on the timer's thread, inside the deadline. The deadline must not hold what the stop takes.
class InlineStopNotices : public LiveNotices {
 public:
  void Error(int) override {}
  void Report(const char*) override {}
  void Started(uint64_t) override {}
  void Stopped(uint64_t) override {}
  void StopLive() override {
    if (auto service = rtp.lock()) service->HandleStopPushStream(nullptr, nullptr);
  }
  std::weak_ptr<RtpOutputService> rtp;
};

TEST_F(OutputSessionTest, RtpDeadlineWhoseStopRunsInlineEnds) {
  Ops ops = Rtp();
  auto service = std::static_pointer_cast<RtpOutputService>(ops.service);
  auto inline_ = std::make_shared<InlineStopNotices>();
  inline_->rtp = service;
  service->SetNotices(inline_);
  ops.check();
  ASSERT_TRUE(ops.start());
  Report(true);
  Report(false);
  ASSERT_EQ(service->State(), LiveState::kLost);
  const std::function<void()> deadline = timer.Last();
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  std::thread([deadline, done] {
    deadline();
    done->set_value();
  }).detach();
  if (ended.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "the deadline hangs: its stop waits for the session lock the deadline holds";
    std::fflush(nullptr);
    std::_Exit(1);  // the hung thread holds the service
  }
  EXPECT_EQ(service->State(), LiveState::kIdle);
}

// The RTP output's own stop after its deadline goes out through the bus and can come once the
// user has started again: it names no live, and the deadline ended the session's already, so it
// ends neither a live started since nor a start that waits for a check, which the front end and
// the encoders (who ignore that stop) take as running.
TEST_F(OutputSessionTest, RtpOwnStopAfterTheDeadlineLeavesTheNextStart) {
  for (bool duringCheck : {false, true}) {
    SCOPED_TRACE(duringCheck ? "a start waiting for a check" : "a live started");
    Ops ops = Rtp();
    auto service = std::static_pointer_cast<RtpOutputService>(ops.service);
    ops.check();
    ASSERT_TRUE(ops.start());
    Report(true);
    Report(false);
    timer.Expire();
    ASSERT_EQ(ops.state(), LiveState::kIdle);
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    if (duringCheck) {
      Submit(ops, true, [&](const std::vector<std::string>& ips, unsigned short, std::string& ip) {
        entered.set_value();
        released.wait();
        ip = ips.front();
        return true;
      });
      entered.get_future().wait();
    } else {
      ops.check();
    }
    ASSERT_TRUE(ops.start());
    service->HandleStopPushStream(nullptr, nullptr);  // the deadline's, late
    if (duringCheck) release.set_value();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ops.state() != LiveState::kLive && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(ops.state(), LiveState::kLive) << LiveStateName(ops.state());
    EXPECT_EQ(notices->Started().size(), 2u);
    ops.stop();  // waits for the start on the checks' thread
  }
}

// A publisher that counts, per server, how often one was made and started, what it was handed,
// and which live. Group starts run on threads of their own.
struct Served {
  using Counts = std::map<std::string, int>;
  void Count(Counts Served::*counts, const std::string& url) {
    std::lock_guard<std::mutex> lock(mutex);
    ++(this->*counts)[url];
  }
  void Alive(const std::string& url, bool alive) {
    std::lock_guard<std::mutex> lock(mutex);
    if (alive) {
      living.insert(url);
    } else {
      living.erase(url);
    }
  }
  template <typename T>
  T Get(T Served::*what) {
    std::lock_guard<std::mutex> lock(mutex);
    return this->*what;
  }
  // `what` once it equals `expected`, or after a few seconds.
  template <typename T>
  T Settled(T Served::*what, const T& expected) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Get(what) != expected && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Get(what);
  }
  std::mutex mutex;
  Counts made, starts, units;     // guarded by mutex
  std::set<std::string> living;  // guarded by mutex
};

class ServedPublisher : public AbstractPublisher {
 public:
  ServedPublisher(Served& served, std::string url) : served_(served), url_(std::move(url)) {
    served_.Count(&Served::made, url_);
    served_.Alive(url_, true);
  }
  ~ServedPublisher() override { served_.Alive(url_, false); }
  void Init() override {}
  bool Start() override {
    served_.Count(&Served::starts, url_);
    return true;
  }
  void Stop() override {}
  void EnableOnlyAudioMode() override {}
  void SetAudioParameter(int, int, int, int) override {}
  void SetVideoParameter(int, int, int, int) override {}
  void SetH264Data(std::shared_ptr<StreamData>) override { served_.Count(&Served::units, url_); }
  void SetAacData(std::shared_ptr<StreamData>) override {}
  bool IsServerOnline() override { return true; }

 private:
  Served& served_;
  const std::string url_;
};

// A start during a live: the servers still listed keep their publications (made and started
// once), only those that joined or left the list start or end, and nothing is told, unless no
// server of the live is listed any more, which makes a new start.
TEST_F(OutputSessionTest, RtmpStartDuringALiveChangesOnlyTheServersThatChanged) {
  using Counts = Served::Counts;
  struct Change {
    const char* name;
    std::vector<std::string> first, then;
    Counts made, starts;
    std::set<std::string> alive;
    Notices told;  // by the second start
  };
  const Change cases[] = {
      {"the same servers", {"1", "2"}, {"1", "2"}, {{"1", 1}, {"2", 1}}, {{"1", 1}, {"2", 1}}, {"1", "2"}, {}},
      {"the same in another order", {"1", "2"}, {"2", "1"}, {{"1", 1}, {"2", 1}}, {{"1", 1}, {"2", 1}},
       {"1", "2"}, {}},
      {"one replaced", {"1", "2"}, {"1", "3"}, {{"1", 1}, {"2", 1}, {"3", 1}},
       {{"1", 1}, {"2", 1}, {"3", 1}}, {"1", "3"}, {}},
      {"one added", {"1"}, {"1", "2"}, {{"1", 1}, {"2", 1}}, {{"1", 1}, {"2", 1}}, {"1", "2"}, {}},
      {"one removed", {"1", "2"}, {"2"}, {{"1", 1}, {"2", 1}}, {{"1", 1}, {"2", 1}}, {"2"}, {}},
      {"none kept", {"1"}, {"2"}, {{"1", 1}, {"2", 1}}, {{"1", 1}, {"2", 1}}, {"2"}, {"rtmpConnected"}},
  };
  auto request = [](const std::vector<std::string>& hosts) {
    StreamStartParam param = Request(false);
    param.rtmpServers.clear();
    for (const std::string& host : hosts) {
      RtmpServerInfo server;
      server.id = host;
      server.ips = {"10.0.0." + host};
      param.rtmpServers.push_back(server);
    }
    return param;
  };
  for (const Change& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Served served;
    auto service = Made<RtmpOutputService>(0);
    service->SetPublisherFactory([&served](const RtmpServerEntry& entry) {
      return std::make_shared<ServedPublisher>(served, entry.ip.substr(7));
    });
    auto result = std::make_shared<bool>(false);
    service->HandleCheckRtmpServer(request(c.first), nullptr);
    service->HandleStart(result, nullptr);
    ASSERT_TRUE(*result);
    const size_t before = notices->Log().size();
    service->HandleCheckRtmpServer(request(c.then), nullptr);
    *result = false;
    service->HandleStart(result, nullptr);
    EXPECT_TRUE(*result);
    EXPECT_EQ(service->State(), LiveState::kLive);
    const Notices log = notices->Log();
    EXPECT_EQ(Notices(log.begin() + static_cast<std::ptrdiff_t>(before), log.end()), c.told);
    EXPECT_EQ(served.Get(&Served::made), c.made);
    EXPECT_EQ(served.Settled(&Served::starts, c.starts), c.starts);
    EXPECT_EQ(served.Settled(&Served::living, c.alive), c.alive);
    // Every server of the list gets the live's pictures, through one group.
    auto frame = std::make_shared<VideoFrame>();
    frame->data = std::make_shared<std::string>(std::string("\0\0\0\1\x65xyz", 8));
    service->HandleEncodeH264(frame, nullptr);
    Counts units;
    for (const std::string& host : c.alive) units[host] = 1;
    EXPECT_EQ(served.Get(&Served::units), units);
    service->HandleStop(std::make_shared<bool>(false), nullptr);
    EXPECT_TRUE(served.Settled(&Served::living, {}).empty());
  }
}


// A publisher whose server comes and goes as the test says; its Init runs `duringInit` once.
class SwitchedPublisher : public AbstractPublisher {
 public:
  void Init() override {
    if (auto during = std::exchange(duringInit, nullptr)) during();
  }
  bool Start() override {
    if (duringStart) duringStart();
    ++starts;
    return true;
  }
  void Stop() override { ++stops; }
  void EnableOnlyAudioMode() override {}
  void SetAudioParameter(int, int, int, int) override {}
  void SetVideoParameter(int, int, int, int) override {}
  void SetH264Data(std::shared_ptr<StreamData>) override {}
  void SetAacData(std::shared_ptr<StreamData>) override {}
  bool IsServerOnline() override { return online; }
  std::atomic<bool> online{true};
  std::atomic<int> starts{0}, stops{0};
  std::function<void()> duringInit;
  std::function<void()> duringStart;  // set before the start that runs it
};

// A live taken on the server at 10.0.0.1 (`kept`) and, for the start during it, the list that
// adds the one at 10.0.0.2 (`joining`).
struct KeptAndJoining {
  std::shared_ptr<SwitchedPublisher> kept = std::make_shared<SwitchedPublisher>();
  std::shared_ptr<SwitchedPublisher> joining = std::make_shared<SwitchedPublisher>();
  StreamStartParam both;
  // Makes the service's publishers and starts its live on `kept`; true when it was taken.
  bool Live(RtmpOutputService& service, const StreamStartParam& one) {
    service.SetPublisherFactory([this](const RtmpServerEntry& entry) -> std::shared_ptr<AbstractPublisher> {
      if (entry.ip == "10.0.0.1") return kept;
      return joining;
    });
    both = one;
    RtmpServerInfo second = both.rtmpServers.front();
    second.id = "t";
    second.ips = {"10.0.0.2"};
    both.rtmpServers.push_back(second);
    auto result = std::make_shared<bool>(false);
    service.HandleCheckRtmpServer(one, nullptr);
    service.HandleStart(result, nullptr);
    return *result && service.State() == LiveState::kLive;
  }
};

// What befalls the kept server of a start during a live while the publisher of a server joining
// it is made. It goes and comes back, its flag set before its report (as a publisher's check
// does) and the report coming once the new group carries the live: the loss ends all the same,
// the live is not left to its deadline while the server publishes. It goes and the deadline
// ends the live: the start is answered as not running, as the front end was told it stopped.
TEST_F(OutputSessionTest, RtmpKeptServerLostDuringAStartDuringALive) {
  struct During {
    const char* name;
    bool back;  // the kept server comes back, else the deadline comes
    bool answer;
    LiveState state;
    const char* told;  // among the notices
  };
  const During cases[] = {
      {"back, its report late", true, true, LiveState::kLive, "error 0"},
      {"the deadline", false, false, LiveState::kIdle, "error 20"},
  };
  for (const During& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    auto service = Made<RtmpOutputService>(0);
    KeptAndJoining servers;
    ASSERT_TRUE(servers.Live(*service, Request(false)));
    auto& kept = servers.kept;
    auto& joining = servers.joining;
    auto result = std::make_shared<bool>(false);
    joining->duringInit = [&] {
      kept->online = false;
      kept->NotifyDisconnected();
      if (c.back) {
        kept->online = true;  // its report follows
      } else {
        timer.Expire();
      }
    };
    service->HandleCheckRtmpServer(servers.both, nullptr);
    service->HandleStart(result, nullptr);
    EXPECT_EQ(*result, c.answer);
    if (c.back) kept->NotifyConnected();
    EXPECT_EQ(service->State(), c.state) << LiveStateName(service->State());
    EXPECT_FALSE(timer.Pending());
    const Notices log = notices->Log();
    EXPECT_NE(std::find(log.begin(), log.end(), c.told), log.end());
    service->HandleStop(std::make_shared<bool>(false), nullptr);
  }
}

// A start during a live is answered without waiting for a server that joins the list and does
// not answer: the live's own servers publish already. A stop meanwhile is not held up either,
// and the joining server's start, once it returns, leaves nothing published.
TEST_F(OutputSessionTest, RtmpStartDuringALiveWaitsForNoJoiningServer) {
  Fresh();
  auto service = Made<RtmpOutputService>(0);
  KeptAndJoining servers;
  auto& kept = servers.kept;
  auto& joining = servers.joining;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  joining->duringStart = [released] { released.wait(); };
  ASSERT_TRUE(servers.Live(*service, Request(false)));
  service->HandleCheckRtmpServer(servers.both, nullptr);
  auto result = std::make_shared<bool>(false);
  *result = false;
  auto started = std::async(std::launch::async, [&] { service->HandleStart(result, nullptr); });
  const bool answered = started.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the start waits for the joining server";
  if (answered) {
    EXPECT_TRUE(*result);
    EXPECT_EQ(service->State(), LiveState::kLive);
    // Its server gone meanwhile, the stop keeps the publishers and ends their publications.
    kept->online = false;
    joining->online = false;
    kept->NotifyDisconnected();
    ASSERT_EQ(service->State(), LiveState::kLost);
    auto stopped = std::async(std::launch::async, [&] { service->HandleStop(std::make_shared<bool>(false), nullptr); });
    release.set_value();
    stopped.get();
    EXPECT_EQ(joining->starts.load(), 1);
    EXPECT_EQ(joining->stops.load(), 1) << "the joining server's start ran past the stop";
  } else {
    release.set_value();
  }
  started.get();
}

}  // namespace
}  // namespace corvane_test
