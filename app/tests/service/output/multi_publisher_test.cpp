#include "service/output/multi_publisher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

class FakePublisher : public AbstractPublisher {
 public:
  explicit FakePublisher(bool startResult = true) : startResult_(startResult) {}
  void Init() override {}
  bool Start() override {
    ++starts;
    return startResult_;
  }
  void Stop() override { ++stops; }
  void EnableOnlyAudioMode() override {}
  void SetAudioParameter(int, int, int, int) override {}
  void SetVideoParameter(int, int, int, int) override {}
  void SetH264Data(std::shared_ptr<StreamData> unit) override { h264.push_back(unit); }
  void SetAacData(std::shared_ptr<StreamData>) override {}
  bool IsServerOnline() override {
    if (onAsk) {
      auto hook = std::move(onAsk);
      onAsk = nullptr;
      return hook();
    }
    return online;
  }
  // As a publisher's check does: its own flag first, then the report.
  void GoOnline() {
    online = true;
    NotifyConnected();
  }
  void GoOffline() {
    online = false;
    NotifyDisconnected();
  }

  std::atomic<bool> online{false};
  std::function<bool()> onAsk;  // answers one IsServerOnline in place of the flag
  std::atomic<int> starts{0}, stops{0};
  std::vector<std::shared_ptr<StreamData>> h264;

 private:
  bool startResult_;
};

class Owner : public AbstractPublishCallback {
 public:
  void OnConnected() override { Add("connected"); }
  void OnDisconnected() override { Add("disconnected"); }
  std::vector<std::string> Reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }

 private:
  void Add(const char* what) {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(what);
  }
  std::mutex mutex_;
  std::vector<std::string> reports_;
};

struct Group {
  explicit Group(int n, std::vector<bool> startResults = {}) {
    std::vector<std::shared_ptr<AbstractPublisher>> list;
    for (int i = 0; i < n; ++i) {
      fakes.push_back(std::make_shared<FakePublisher>(startResults.empty() ? true : startResults[i]));
      list.push_back(fakes.back());
    }
    group = std::make_shared<MultiPublisher>(owner, list);
  }
  std::shared_ptr<Owner> owner = std::make_shared<Owner>();
  std::vector<std::shared_ptr<FakePublisher>> fakes;
  std::shared_ptr<MultiPublisher> group;
};

using Reports = std::vector<std::string>;

TEST(MultiPublisherTest, FoldsReportsIntoOneConnectAndOneDisconnect) {
  Group g(2);
  g.group->Init();
  EXPECT_EQ(g.owner->Reports(), Reports{});
  g.fakes[0]->GoOnline();
  g.fakes[1]->GoOnline();
  EXPECT_EQ(g.owner->Reports(), Reports{"connected"});
  EXPECT_TRUE(g.group->IsServerOnline());
  g.fakes[0]->GoOffline();
  EXPECT_EQ(g.owner->Reports(), Reports{"connected"});
  g.fakes[1]->GoOffline();
  g.fakes[1]->GoOffline();  // a further offline report reaches the owner again
  EXPECT_EQ(g.owner->Reports(), (Reports{"connected", "disconnected", "disconnected"}));
  EXPECT_FALSE(g.group->IsServerOnline());
}

TEST(MultiPublisherTest, InitReportsAPublisherAlreadyOnlineOnce) {
  Group g(3);
  g.fakes[1]->online = true;
  g.fakes[2]->online = true;
  g.group->Init();
  EXPECT_EQ(g.owner->Reports(), Reports{"connected"});
  g.fakes[0]->GoOnline();
  EXPECT_EQ(g.owner->Reports(), Reports{"connected"});
}

// The owner's reports land in a log that outlives it: an owner kept alive by its group, or a
// report passed to an owner that is gone, shows in the log.
TEST(MultiPublisherTest, ReportsAfterTheOwnerIsGoneAreDropped) {
  struct LoggingOwner : AbstractPublishCallback {
    explicit LoggingOwner(std::shared_ptr<Reports> out) : log(std::move(out)) {}
    void OnConnected() override { log->push_back("connected"); }
    void OnDisconnected() override { log->push_back("disconnected"); }
    std::shared_ptr<Reports> log;
  };
  auto log = std::make_shared<Reports>();
  auto owner = std::make_shared<LoggingOwner>(log);
  const std::weak_ptr<LoggingOwner> watched = owner;
  auto fake = std::make_shared<FakePublisher>();
  auto group = std::make_shared<MultiPublisher>(owner, std::vector<std::shared_ptr<AbstractPublisher>>{fake});
  group->Init();
  fake->GoOnline();
  EXPECT_EQ(*log, Reports{"connected"});
  owner.reset();
  EXPECT_TRUE(watched.expired()) << "the group keeps its owner alive";
  fake->GoOffline();
  fake->GoOnline();
  fake->GoOffline();
  EXPECT_EQ(*log, Reports{"connected"});
  EXPECT_FALSE(group->IsServerOnline());  // the group still follows its publishers
}

TEST(MultiPublisherTest, StartsAndStopsEveryPublisherAndSucceedsWhenOneStarted) {
  Group g(3, {false, true, false});
  EXPECT_TRUE(g.group->Start());
  g.group->Stop();
  for (const auto& fake : g.fakes) {
    EXPECT_EQ(fake->starts, 1);
    EXPECT_EQ(fake->stops, 1);
  }
  Group none(2, {false, false});
  EXPECT_FALSE(none.group->Start());
}

// A server that stalls holds no other back: the group's start answers once one publisher took
// it, while the other still connects; its stop waits for that one, which then publishes nothing.
TEST(MultiPublisherTest, StartAnswersOnceOnePublisherTookItWhileAnotherStillConnects) {
  struct Stalling : FakePublisher {
    bool Start() override {
      released.wait();
      ++starts;
      return true;
    }
    void Stop() override {
      EXPECT_EQ(starts, 1) << "stopped before its start had answered";
      FakePublisher::Stop();
    }
    std::shared_future<void> released;
  };
  std::promise<void> release;
  auto stalling = std::make_shared<Stalling>();
  stalling->released = release.get_future().share();
  auto taking = std::make_shared<FakePublisher>(true);
  auto group = std::make_shared<MultiPublisher>(std::make_shared<Owner>(),
                                                std::vector<std::shared_ptr<AbstractPublisher>>{stalling, taking});
  std::future<bool> started = std::async(std::launch::async, [&] { return group->Start(); });
  if (started.wait_for(10s) != std::future_status::ready) {
    release.set_value();
    FAIL() << "the start waited for the stalling server";
  }
  EXPECT_TRUE(started.get());
  std::future<void> stopped = std::async(std::launch::async, [&] { group->Stop(); });
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout) << "stopped while a start still connects";
  release.set_value();
  stopped.get();
  EXPECT_EQ(stalling->stops, 1);
  EXPECT_EQ(taking->stops, 1);
}

// Each start waits for its server: the group's start waits for all of them at once. Publishers
// that each wait until all have begun cannot finish when started one after another.
TEST(MultiPublisherTest, StartsThePublishersAtOnce) {
  struct Waiting : FakePublisher {
    explicit Waiting(std::atomic<int>& begun) : begun_(begun) {}
    bool Start() override {
      ++begun_;
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (begun_ < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
      return begun_ >= 3;
    }
    std::atomic<int>& begun_;
  };
  std::atomic<int> begun{0};
  std::vector<std::shared_ptr<AbstractPublisher>> list;
  for (int i = 0; i < 3; ++i) list.push_back(std::make_shared<Waiting>(begun));
  auto owner = std::make_shared<Owner>();
  auto group = std::make_shared<MultiPublisher>(owner, list);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(group->Start());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

TEST(MultiPublisherTest, EveryPublisherGetsTheSameUnit) {
  Group g(2);
  auto unit = std::make_shared<StreamData>();
  g.group->SetH264Data(unit);
  EXPECT_EQ(g.fakes[0]->h264.at(0), unit);
  EXPECT_EQ(g.fakes[1]->h264.at(0), unit);
}

// Publisher A's offline report is being folded: it has asked B, which was still offline, and
// before the fold passes its result on, B comes online and reports. B's report must not be
// swallowed by A's fold: the owner's last report has to be "connected", or it would end the live
// although B is streaming.
TEST(MultiPublisherTest, PublisherComingOnlineDuringAnOfflineFoldIsNotLost) {
  Group g(2);
  g.group->Init();
  g.fakes[0]->GoOnline();
  std::thread second;
  std::promise<void> reportMade;
  g.fakes[1]->onAsk = [&] {
    second = std::thread([&] {
      g.fakes[1]->GoOnline();
      reportMade.set_value();
    });
    // Give B's report every chance to run inside A's fold; with the fold serialised it waits.
    reportMade.get_future().wait_for(300ms);
    return false;  // what B's flag said when A asked
  };
  g.fakes[0]->GoOffline();
  second.join();
  EXPECT_EQ(g.owner->Reports().back(), "connected");
  EXPECT_TRUE(g.group->IsServerOnline());
}

// Units as the encoder hands them over, one NAL unit each.
std::string Unit(int startCode, int type, char fill = 'x') {
  std::string u = startCode == 4 ? std::string("\0\0\0\1", 4) : std::string("\0\0\1", 3);
  u += static_cast<char>(0x60 | type);
  u += std::string(3, fill);
  return u;
}

TEST(H264ParameterSetHolderTest, HoldsParameterSetsUntilTheUnitTheyBelongTo) {
  struct Step {
    std::string unit;
    uint32_t pts;
    bool held;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string sent;  // the bytes of the last unit sent
  };
  const std::string sps = Unit(4, 7), pps = Unit(4, 8), sei = Unit(4, 6), idr = Unit(4, 5);
  const std::string shortSps("\0\0\0\1\x67", 4);
  const Case cases[] = {
      {"SPS, PPS and IDR go as one", {{sps, 40, true}, {pps, 40, true}, {idr, 40, false}}, sps + pps + idr},
      {"x264's SEI between PPS and IDR joins the group",
       {{sps, 40, true}, {pps, 40, true}, {sei, 40, true}, {idr, 40, false}}, sps + pps + sei + idr},
      {"a SEI alone is sent at once", {{sei, 40, false}}, sei},
      {"a SEI of another time does not join", {{sps, 40, true}, {sei, 80, false}}, sps + sei},
      {"a three-byte SPS is not held", {{pps, 40, true}, {Unit(3, 7), 40, false}}, pps + Unit(3, 7)},
      {"a unit shorter than five bytes is never held", {{shortSps, 40, false}}, shortSps},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H264ParameterSetHolder holder;
    std::string sent;
    for (const Step& s : c.steps) {
      const bool held = holder.Hold(reinterpret_cast<const uint8_t*>(s.unit.data()), s.unit.size(), s.pts);
      EXPECT_EQ(held, s.held);
      if (!held) {
        sent.assign(holder.Held().begin(), holder.Held().end());
        holder.Clear();
      }
    }
    EXPECT_EQ(sent, c.sent);
  }
  H264ParameterSetHolder trailing;
  EXPECT_TRUE(trailing.Hold(reinterpret_cast<const uint8_t*>(sps.data()), sps.size(), 1));
  EXPECT_EQ(trailing.Held().size(), sps.size());
}

// A new server list against the URLs the running live publishes to.
TEST(MultiPublisherTest, PlanServerChangeKeepsTheServersStillListed) {
  constexpr size_t kNew = ServerListChange::kNew;
  struct Case {
    const char* name;
    std::vector<std::string> running, wanted;
    std::vector<size_t> source, dropped;
    bool keeps, changes;
  };
  const Case cases[] = {
      {"the same list", {"a", "b"}, {"a", "b"}, {0, 1}, {}, true, false},
      {"the same servers in another order", {"a", "b"}, {"b", "a"}, {1, 0}, {}, true, false},
      {"one replaced", {"a", "b"}, {"a", "c"}, {0, kNew}, {1}, true, true},
      {"one added", {"a"}, {"a", "b"}, {0, kNew}, {}, true, true},
      {"one removed", {"a", "b"}, {"b"}, {1}, {0}, true, true},
      {"none kept", {"a"}, {"b"}, {kNew}, {0}, false, true},
      {"nothing running", {}, {"a"}, {kNew}, {}, false, true},
      // Two publications to one URL: each running one serves one entry.
      {"a server listed twice", {"a"}, {"a", "a"}, {0, kNew}, {}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ServerListChange change = PlanServerChange(c.running, c.wanted);
    EXPECT_EQ(change.source, c.source);
    EXPECT_EQ(change.dropped, c.dropped);
    EXPECT_EQ(change.Keeps(), c.keeps);
    EXPECT_EQ(change.Changes(), c.changes);
  }
}

// A group that carries a running live on starts only its new publishers, and its owner, who
// knows the live online, hears of it only when none of them is online.
TEST(MultiPublisherTest, TakeOverStartsOnlyTheNewPublishersAndReportsOnlyALoss) {
  for (bool anyOnline : {true, false}) {
    SCOPED_TRACE(anyOnline ? "a carried publisher online" : "none online");
    Group g(3);
    g.fakes[0]->online = anyOnline;
    g.group->TakeOver({g.fakes[0], g.fakes[2]});
    EXPECT_EQ(g.owner->Reports(), anyOnline ? Reports{} : Reports{"disconnected"});
    EXPECT_EQ(g.group->IsServerOnline(), anyOnline);
    EXPECT_TRUE(g.group->Start());
    EXPECT_EQ(g.fakes[0]->starts + g.fakes[2]->starts, 0);
    EXPECT_EQ(g.fakes[1]->starts, 1);
    // The carried publishers report to the new group now.
    g.fakes[1]->GoOnline();
    EXPECT_EQ(g.owner->Reports(), anyOnline ? Reports{} : (Reports{"disconnected", "connected"}));
    g.group->Stop();  // waits for the start, which has answered
    EXPECT_EQ(g.fakes[0]->stops + g.fakes[1]->stops + g.fakes[2]->stops, 3);
  }
}

}  // namespace
