/*
 * Fans encoded units out to a group of publishers and folds their connection reports into one
 * state for the group's owner. Init or TakeOver makes the group the callback of its publishers;
 * after that the first one online raises the group, and a loss is passed on only when none is left
 * online. Launched starts run on detached threads that share a tally: Start waits on it for the
 * first success, Stop for the last answer. One mutex covers the start list and newest tally,
 * another the folding of reports. Separate helpers plan a change of server list and gather H.264
 * parameter sets ahead of their picture.
 */
#include "service/output/multi_publisher.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "app_log.h"
#include "platform/media_units/h264_units.h"

void AbstractPublisher::SetCallback(const std::weak_ptr<AbstractPublishCallback>& owner) {
  Vorlan::MutexLock lock(callbackMutex_);
  callback = owner;
}

// The lock covers only the upgrade to a strong reference. The handler then runs without it, on an
// owner that cannot be destroyed halfway through the call.
std::shared_ptr<AbstractPublishCallback> AbstractPublisher::Owner() {
  Vorlan::MutexLock lock(callbackMutex_);
  return callback.lock();
}

void AbstractPublisher::NotifyConnected() {
  if (auto owner = Owner()) owner->OnConnected();
}

void AbstractPublisher::NotifyDisconnected() {
  if (auto owner = Owner()) owner->OnDisconnected();
}

// The start list is copied from the member, since the argument has been moved from by then; the
// publishers must therefore be declared before it.
MultiPublisher::MultiPublisher(const std::shared_ptr<AbstractPublishCallback>& owner,
                               std::vector<std::shared_ptr<AbstractPublisher>> list)
    : AbstractPublisher(owner), publishers(std::move(list)), toStart_(publishers) {}

void MultiPublisher::Init() {
  // Needs a group already held by a shared_ptr, so this cannot move into the constructor.
  const std::weak_ptr<AbstractPublishCallback> self =
      std::static_pointer_cast<AbstractPublishCallback>(shared_from_this());
  // Held over the whole pass, so a report arriving meanwhile is folded only after the state found
  // here has been passed on.
  Vorlan::MutexLock lock(foldMutex_);
  for (const auto& publisher : publishers) {
    publisher->SetCallback(self);
    if (publisher->IsServerOnline()) {
      APP_LOG(1, "MultiPublisher::Init") << "a publisher has been connected";
      online = true;
    }
  }
  if (online) NotifyConnected();
}

// Carried publishers come from an earlier group and get the new callback, but are left out of the
// start list, so Start does not start them a second time.
void MultiPublisher::TakeOver(const std::vector<std::shared_ptr<AbstractPublisher>>& carried) {
  {
    Vorlan::MutexLock lock(startMutex_);
    toStart_.clear();
    for (const auto& publisher : publishers) {
      if (std::find(carried.begin(), carried.end(), publisher) == carried.end()) toStart_.push_back(publisher);
    }
  }
  const std::weak_ptr<AbstractPublishCallback> self =
      std::static_pointer_cast<AbstractPublishCallback>(shared_from_this());
  Vorlan::MutexLock lock(foldMutex_);
  for (const auto& publisher : publishers) {
    publisher->SetCallback(self);
    if (publisher->IsServerOnline()) online = true;
  }
  if (!online) {
    APP_LOG(1, "MultiPublisher::TakeOver") << "disconnected";
    NotifyDisconnected();
  }
}

// Shared by the waiting caller and the start threads, so it outlives both the group and a Start
// that returned early.
struct MultiPublisher::Tally {
  explicit Tally(size_t starts) : total(starts) {}
  std::mutex mutex;
  std::condition_variable done;
  const size_t total;
  size_t answered = 0;  // guarded by mutex
  bool taken = false;   // guarded by mutex
};

bool MultiPublisher::Start() {
  std::vector<std::shared_ptr<AbstractPublisher>> starting;
  {
    Vorlan::MutexLock lock(startMutex_);
    starting = toStart_;
  }
  if (starting.size() == 1 && publishers.size() == 1) return starting.front()->Start();
  const std::shared_ptr<Tally> tally = Launch();
  std::unique_lock<std::mutex> lock(tally->mutex);
  // With three starts answering false, then true, this returns true at the second while the third
  // goes on in the background. With nothing to start, 0 equals 0 and the result is false at once.
  tally->done.wait(lock, [&] { return tally->taken || tally->answered == tally->total; });
  return tally->taken;
}

void MultiPublisher::StartJoining() { Launch(); }

std::shared_ptr<MultiPublisher::Tally> MultiPublisher::Launch() {
  std::vector<std::shared_ptr<AbstractPublisher>> starting;
  std::shared_ptr<Tally> tally;
  {
    // Noted before any start runs, so that a Stop from now on waits for them all.
    Vorlan::MutexLock lock(startMutex_);
    starting = toStart_;
    tally = std::make_shared<Tally>(starting.size());
    lastStart_ = tally;
  }
  for (const auto& publisher : starting) {
    // Each start holds its publisher until it returns, also after the group has gone.
    std::thread([tally, publisher] {
      const bool taken = publisher->Start();
      std::lock_guard<std::mutex> lock(tally->mutex);
      ++tally->answered;
      tally->taken = tally->taken || taken;
      tally->done.notify_all();
    }).detach();
  }
  return tally;
}

void MultiPublisher::Stop() {
  std::shared_ptr<Tally> starts;
  {
    // Only the pointer is taken under the lock; the wait below may last as long as the slowest
    // start.
    Vorlan::MutexLock lock(startMutex_);
    starts = lastStart_;
  }
  if (starts) {
    std::unique_lock<std::mutex> lock(starts->mutex);
    // Stopping before every start has answered would let a late one publish after the stop.
    starts->done.wait(lock, [&] { return starts->answered == starts->total; });
  }
  ForEachAtOnce(publishers, [](AbstractPublisher& publisher) { publisher.Stop(); });
}

// Returns when the slowest step has ended. The joins are also what allows the threads to use the
// caller's function by reference.
void ForEachAtOnce(const std::vector<std::shared_ptr<AbstractPublisher>>& publishers,
                   const std::function<void(AbstractPublisher&)>& step) {
  if (publishers.size() == 1) {
    step(*publishers.front());
    return;
  }
  std::vector<std::thread> running;
  running.reserve(publishers.size());
  for (const auto& publisher : publishers) {
    running.emplace_back([&step, one = publisher] { step(*one); });
  }
  for (auto& thread : running) thread.join();
}

void MultiPublisher::EnableOnlyAudioMode() {
  for (const auto& publisher : publishers) publisher->EnableOnlyAudioMode();
}

void MultiPublisher::SetAudioParameter(int a, int b, int c, int d) {
  for (const auto& publisher : publishers) publisher->SetAudioParameter(a, b, c, d);
}

void MultiPublisher::SetVideoParameter(int width, int height, int bitrate, int fps) {
  for (const auto& publisher : publishers) publisher->SetVideoParameter(width, height, bitrate, fps);
}

// Every publisher gets the same unit, not a copy of its bytes, so none may change it.
void MultiPublisher::SetH264Data(std::shared_ptr<StreamData> unit) {
  for (const auto& publisher : publishers) publisher->SetH264Data(unit);
}

void MultiPublisher::SetAacData(std::shared_ptr<StreamData> unit) {
  for (const auto& publisher : publishers) publisher->SetAacData(unit);
}

bool MultiPublisher::IsServerOnline() { return online; }

void MultiPublisher::AppendStates(std::vector<ServerState>& states) {
  for (const auto& publisher : publishers) publisher->AppendStates(states);
}

// The first reason in list order wins, whichever server refused first.
std::string MultiPublisher::RefusalReason() {
  for (const auto& publisher : publishers) {
    std::string reason = publisher->RefusalReason();
    if (!reason.empty()) return reason;
  }
  return {};
}

void MultiPublisher::OnConnected() {
  Vorlan::MutexLock lock(foldMutex_);
  // Only the change from offline to online is passed on; a second publisher connecting stops here.
  if (online.exchange(true)) return;
  APP_LOG(1, "MultiPublisher::OnConnected") << "connected";
  NotifyConnected();
}

void MultiPublisher::OnDisconnected() {
  // A publisher sets its own flag before it reports, so under the fold lock a publisher that
  // came online is either seen here or reports after this fold has passed its result on.
  Vorlan::MutexLock lock(foldMutex_);
  for (const auto& publisher : publishers) {
    if (publisher->IsServerOnline()) return;
  }
  APP_LOG(1, "MultiPublisher::OnDisconnected") << "disconnected";
  online = false;
  // Sent under the fold lock, so the owner hears changes in the order they were folded.
  NotifyDisconnected();
}

bool ServerListChange::Keeps() const {
  return std::any_of(source.begin(), source.end(), [](size_t from) { return from != kNew; });
}

// A list that is merely reordered is no change: nothing is dropped and nothing is new.
bool ServerListChange::Changes() const {
  return !dropped.empty() || std::find(source.begin(), source.end(), kNew) != source.end();
}

// Matches each wanted address to the first equal running one not yet used, so duplicates pair off
// one to one. Running a, b, a against wanted a, c, a, a gives sources 0, new, 2, new and drops
// index 1.
ServerListChange PlanServerChange(const std::vector<std::string>& running,
                                  const std::vector<std::string>& wanted) {
  ServerListChange change;
  std::vector<bool> taken(running.size(), false);
  for (const std::string& url : wanted) {
    size_t from = ServerListChange::kNew;
    for (size_t i = 0; i < running.size(); ++i) {
      if (!taken[i] && running[i] == url) {
        from = i;
        taken[i] = true;
        break;
      }
    }
    change.source.push_back(from);
  }
  for (size_t i = 0; i < running.size(); ++i) {
    if (!taken[i]) change.dropped.push_back(i);
  }
  return change;
}

// True means keep waiting; false means the held bytes now end with this unit and can go out
// together. The unit is appended in either case. For example, types 7, 8 and 6 at time 40 are
// held, then a type 5 picture answers false with all four units in the buffer.
bool H264ParameterSetHolder::Hold(const uint8_t* unit, size_t size, uint32_t pts) {
  held_.insert(held_.end(), unit, unit + size);
  const int type = Platform::LeadingUnitType(unit, size);
  // Only parameter sets behind a four-byte start code are held.
  if ((type == 7 || type == 8) && Platform::LeadingStartCode(unit, size) == 4) {
    holdingSets_ = true;
    heldPts_ = pts;
    return true;
  }
  // Supplemental information (6) and delimiters (9) wait only behind parameter sets of the same
  // time; otherwise they end the holding like a picture does.
  if (holdingSets_ && pts == heldPts_ && (type == 6 || type == 9)) return true;
  return false;
}

// The held time may stay, as it is read only while sets are being held.
void H264ParameterSetHolder::Clear() {
  held_.clear();
  holdingSets_ = false;
}
