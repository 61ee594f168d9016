#pragma once
// A group of publishers seen as one: every call goes to each publisher in list order, and their
// connection reports fold into one connect report (the first publisher online) and one
// disconnect report (no publisher online any more) towards the owner. Reports arrive on the
// publishers' own threads, possibly at once; folding is serialised, so the owner's last report
// always matches the group's state. Data calls add no lock: the owner serialises them.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/thread/thread_annotations.h"

#include "service/output/abstract_publisher.h"

class MultiPublisher : public std::enable_shared_from_this<MultiPublisher>,
                       public AbstractPublisher,
                       public AbstractPublishCallback {
 public:
  MultiPublisher(const std::shared_ptr<AbstractPublishCallback>& owner,
                 std::vector<std::shared_ptr<AbstractPublisher>> publishers);

  // Adopts the publishers (they must have had their own Init) and reports a publisher already
  // online to the owner once.
  void Init() override;
  // Init for a group that carries a running live on: `carried` (some of this group's publishers)
  // were started by the live's group and publish already. Adopts every publisher; the owner,
  // who knows the live online, hears only a change: a disconnect when none is online.
  // StartJoining then starts the others alone.
  void TakeOver(const std::vector<std::shared_ptr<AbstractPublisher>>& carried)
      EXCLUDES(startMutex_, foldMutex_);
  const std::vector<std::shared_ptr<AbstractPublisher>>& Publishers() const { return publishers; }
  // Starts every publisher (but those carried over), each on a thread of its own, and returns as
  // soon as one has started (true) or all have failed (false): a server that stalls holds no
  // other back, and goes on connecting after the return, joining the live when it connects.
  bool Start() override EXCLUDES(startMutex_);
  // Start for a group that carries a running live on: the same starts, each on its thread, but
  // it returns at once, since the carried publishers publish already. Stop waits for them.
  void StartJoining() EXCLUDES(startMutex_);
  // Stops every publisher, all at once, once the starts still connecting have answered: none
  // publishes after the stop.
  void Stop() override EXCLUDES(startMutex_);
  void EnableOnlyAudioMode() override;
  void SetAudioParameter(int a, int b, int c, int d) override;
  void SetVideoParameter(int width, int height, int bitrate, int fps) override;
  void SetH264Data(std::shared_ptr<StreamData> unit) override;
  void SetAacData(std::shared_ptr<StreamData> unit) override;
  bool IsServerOnline() override;
  void AppendStates(std::vector<ServerState>& states) override;
  // The first reason a publisher has, in list order.
  std::string RefusalReason() override;

  void OnConnected() override EXCLUDES(foldMutex_);
  void OnDisconnected() override EXCLUDES(foldMutex_);

 private:
  const std::vector<std::shared_ptr<AbstractPublisher>> publishers;
  std::atomic<bool> online{false};
  struct Tally;
  // Starts what Start starts, each on its thread, noted as the last start; returns at once.
  std::shared_ptr<Tally> Launch() EXCLUDES(startMutex_);
  Vorlan::Mutex startMutex_;
  std::shared_ptr<Tally> lastStart_ GUARDED_BY(startMutex_);  // the starts of the last Start
  // What Start starts: every publisher but those carried over.
  std::vector<std::shared_ptr<AbstractPublisher>> toStart_ GUARDED_BY(startMutex_);
  // Held while a report is folded and passed on, so that a publisher coming online while another
  // one's offline report is being folded cannot be overtaken by it.
  Vorlan::Mutex foldMutex_;
};

// What a start with a server list does to the publishers of a running live. Servers are told
// apart by what they publish to (the RTMP URL: address, port, live id); each running publisher
// serves at most one entry of the list.
struct ServerListChange {
  // Per entry of the list, in its order: the index of the running publisher that goes on for
  // it, or kNew when the entry needs a publisher of its own.
  static constexpr size_t kNew = static_cast<size_t>(-1);
  std::vector<size_t> source;
  std::vector<size_t> dropped;  // running publishers whose server is not on the list, in order
  bool Keeps() const;           // a running publisher goes on
  bool Changes() const;         // a publisher starts or ends
};
ServerListChange PlanServerChange(const std::vector<std::string>& running,
                                  const std::vector<std::string>& wanted);

// Runs `step` on every publisher at once, each on a thread of its own, and returns when all are
// done: steps that wait on their servers then take the slowest one's time, not the sum.
void ForEachAtOnce(const std::vector<std::shared_ptr<AbstractPublisher>>& publishers,
                   const std::function<void(AbstractPublisher&)>& step);

// The H.264 parameter-set holding rule of the output services: sequence and picture parameter
// sets (with four-byte start codes) wait and go out in one unit with the unit that follows them.
// SEI and delimiter units of the same time that come between them and the picture join the held
// group, so the picture is never split from its parameter sets. Used by one thread only.
class H264ParameterSetHolder {
 public:
  // Appends the unit; true when it stays held, false when the held bytes (this unit included)
  // are to be sent now with this unit's pts.
  bool Hold(const uint8_t* unit, size_t size, uint32_t pts);
  std::vector<uint8_t>& Held() { return held_; }
  void Clear();

 private:
  std::vector<uint8_t> held_;
  bool holdingSets_ = false;  // held_ holds parameter sets
  uint32_t heldPts_ = 0;
};
