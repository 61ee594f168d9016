#include "application/component/apm.h"

#include <atomic>

namespace Vorlan {

namespace {
// Written on the main thread during Init, read by every dispatch.
std::atomic<CostCallback> g_costReporter{nullptr};
std::atomic<AuxCallback> g_auxReporter{nullptr};
}  // namespace

CostCallback GetCostReporter() { return g_costReporter.load(std::memory_order_acquire); }
void SetCostReporter(CostCallback reporter) {
  g_costReporter.store(reporter, std::memory_order_release);
}
AuxCallback GetAuxReporter() { return g_auxReporter.load(std::memory_order_acquire); }
void SetAuxReporter(AuxCallback reporter) { g_auxReporter.store(reporter, std::memory_order_release); }

}  // namespace Vorlan
