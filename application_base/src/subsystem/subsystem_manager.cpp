/*
 * Drives a list of subsystems through their life cycle, timing and logging as it goes. Opening
 * steps run in the order of addition and closing steps in reverse, so a subsystem is stopped
 * before those added ahead of it. Initialize builds the name index and removes the subsystems that
 * refuse; Find switches from the list to that index as soon as it has an entry. Costs are keyed by
 * name, so subsystems sharing a name share one record.
 */
#include "application_base/subsystem/subsystem_manager.h"

#include <chrono>

#include "application_base/log/log_line.h"
#include "foundation/thread/steady_clock.h"

namespace Vorlan {

namespace {

// Integer division drops the fraction: 1999999 ns counts as 1 ms.
int64_t ElapsedMs(int64_t startNs) { return (SteadyNowNs() - startNs) / 1000000; }

}  // namespace

// Indexed, holding a reference per call: a subsystem may append to the manager while it runs.
template <typename Operation>
void SubsystemManager::WalkForward(Operation operation) {
  // The size is read again each turn, so appended subsystems are reached too; iterators would not
  // survive a reallocation.
  for (size_t i = 0; i < subsystems_.size(); ++i) {
    std::shared_ptr<Subsystem> subsystem = subsystems_[i];
    operation(*subsystem);
  }
}

void SubsystemManager::Add(std::shared_ptr<Subsystem> subsystem) {
  subsystems_.push_back(std::move(subsystem));
}

void SubsystemManager::Initialize(Configuration& config) {
  // Indexed walk: a subsystem may append to this manager while it initialises.
  for (size_t i = 0; i < subsystems_.size();) {
    std::shared_ptr<Subsystem> subsystem = subsystems_[i];
    const int64_t start = SteadyNowNs();
    if (subsystem->Initialize(config)) {
      const int64_t cost = ElapsedMs(start);
      const std::string name = subsystem->GetName();
      // "Susccess": the spelling log readers match on; kept.
      VORLAN_LOG(1, "Vorlan::SubsystemManager::Initialize")
          << "[" << name << "] Initialize Susccess cost " << cost << "ms";
      // emplace leaves an existing entry alone: of two subsystems with one name the index keeps
      // the first, while the cost below is overwritten by the later one.
      index_.emplace(name, subsystem);
      costs_[name].initializeCostMs = cost;
      ++i;
    } else {
      VORLAN_LOG(1, "Vorlan::SubsystemManager::Initialize")
          << "[" << subsystem->GetName() << "] Initialize Fail";
      // The index stays put because the next subsystem moves into this slot: if B refuses in A, B,
      // C, then C is tried at index 1 as well.
      subsystems_.erase(subsystems_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

void SubsystemManager::Start() {
  WalkForward([this](Subsystem& subsystem) {
    const int64_t start = SteadyNowNs();
    subsystem.Start();
    const int64_t cost = ElapsedMs(start);
    costs_[subsystem.GetName()].startCostMs = cost;
    VORLAN_LOG(1, "Vorlan::SubsystemManager::Start")
        << "[" << subsystem.GetName() << "] Start cost " << cost << "ms";
  });
}

void SubsystemManager::Stop() {
  // The test comes before the decrement: two subsystems give 1, then 0, and an empty list never
  // enters the body.
  for (size_t i = subsystems_.size(); i-- > 0;) {
    std::shared_ptr<Subsystem> subsystem = subsystems_[i];
    subsystem->Stop();
    VORLAN_LOG(1, "Vorlan::SubsystemManager::Stop") << "[" << subsystem->GetName() << "] Stop";
  }
}

void SubsystemManager::Uninitialize() {
  for (size_t i = subsystems_.size(); i-- > 0;) {
    std::shared_ptr<Subsystem> subsystem = subsystems_[i];
    subsystem->Uninitialize();
    VORLAN_LOG(1, "Vorlan::SubsystemManager::Uninitialize")
        << "[" << subsystem->GetName() << "] Uninitialize";
  }
}

void SubsystemManager::DefineOptions(OptionSet& options) {
  WalkForward([&options](Subsystem& subsystem) { subsystem.DefineOptions(options); });
}

void SubsystemManager::AfterModuleInit() {
  WalkForward([](Subsystem& subsystem) { subsystem.AfterModuleInit(); });
}

void SubsystemManager::AfterModuleStart() {
  WalkForward([](Subsystem& subsystem) { subsystem.AfterModuleStart(); });
}

std::shared_ptr<Subsystem> SubsystemManager::Find(const std::string& name) const {
  // A subsystem added once the index has entries is not found until its Initialize has succeeded.
  if (!index_.empty()) {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : it->second;
  }
  for (const auto& subsystem : subsystems_) {
    if (name == subsystem->GetName()) return subsystem;
  }
  return nullptr;
}

void SubsystemManager::Clear() {
  index_.clear();
  subsystems_.clear();
}

}  // namespace Vorlan
