#pragma once
// The outside cost-reporting component ("ApmSystem"), used when present. Only the two functions
// it hands out are relied upon.
namespace Vorlan {

// Called once per bus dispatch with the whole milliseconds it took, the category "MessageBus"
// and the topic key.
using CostCallback = void (*)(const double* elapsedMs, const char* category, const char* name);
// Stored and never called.
using AuxCallback = void (*)();

// The process-wide cost reporter: null unless the run sequence found "ApmSystem".
CostCallback GetCostReporter();
void SetCostReporter(CostCallback reporter);
AuxCallback GetAuxReporter();
void SetAuxReporter(AuxCallback reporter);

namespace Component {

class Apm {
 public:
  virtual ~Apm() = default;
  virtual CostCallback GetCostCallback() = 0;
  virtual AuxCallback GetAuxCallback() = 0;
};

}  // namespace Component
}  // namespace Vorlan
