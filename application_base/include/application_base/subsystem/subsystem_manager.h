#pragma once
// An ordered group of subsystems, walked through the life cycle with cost logging. Holds its
// subsystems by shared_ptr. Changes (Add, Initialize dropping refusals, Clear) happen only on the
// life-cycle thread; between Init and Uninit other threads may call Find, which only reads.
// Exceptions from a subsystem end the walk and reach the caller.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "application_base/subsystem/subsystem.h"

namespace Vorlan {

struct SubsystemCost {
  int64_t initializeCostMs = 0;
  int64_t startCostMs = 0;
};

class SubsystemManager {
 public:
  // A second subsystem of the same name is accepted.
  void Add(std::shared_ptr<Subsystem> subsystem);
  // Drops every subsystem whose Initialize returns false; indexes the others by name.
  void Initialize(Configuration& config);
  void Start();
  void Stop();          // back to front
  void Uninitialize();  // back to front
  void DefineOptions(OptionSet& options);
  void AfterModuleInit();
  void AfterModuleStart();
  // Once anything is indexed only the index answers; before that, the list by exact name.
  std::shared_ptr<Subsystem> Find(const std::string& name) const;
  // Releases the list and the index; the cost records stay.
  void Clear();

  const std::map<std::string, SubsystemCost>& GetCosts() const { return costs_; }
  const std::vector<std::shared_ptr<Subsystem>>& GetSubsystems() const { return subsystems_; }

 private:
  template <typename Operation>
  void WalkForward(Operation operation);

  std::vector<std::shared_ptr<Subsystem>> subsystems_;
  std::map<std::string, std::shared_ptr<Subsystem>> index_;
  std::map<std::string, SubsystemCost> costs_;
};

}  // namespace Vorlan
