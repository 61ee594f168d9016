// A configurable test module. Compile definitions:
//   TEST_MODULE_NAME    the module name
//   TEST_MODULE_DEPS    comma-separated names of modules it wants before itself
//   TEST_MODULE_REFUSE  Accept returns false
// Each life-cycle call is reported on standard output as "<name> <call>".
#include <iostream>

#include "application/module/module_base.h"
#include "application/tests/module/plugins/split_names.h"
#include "foundation/version.h"

namespace Vorlan {
class Application;
}

namespace {

void Mark(const char* what) { std::cout << TEST_MODULE_NAME << " " << what << std::endl; }

class TestModule final : public Vorlan::ModuleBase {
 public:
  ~TestModule() { Mark("destroyed"); }

  std::string GetName() override { return TEST_MODULE_NAME; }
  Vorlan::Version GetVersion() override { return Vorlan::Version(1, 2, 3, 4); }
  std::vector<std::string> GetDependencies() override { return SplitNames(TEST_MODULE_DEPS); }
  bool Accept() override {
#ifdef TEST_MODULE_REFUSE
    return false;
#else
    return true;
#endif
  }
  void BeforeUnload() override { Mark("before-unload"); }
  bool Initialize() override {
    Mark("initialized");
    return false;  // reported failure: the host runs the module on all the same
  }
  void Start() override { Mark("started"); }
  void Stop() override { Mark("stopped"); }
  void Uninitialize() override { Mark("uninitialized"); }
  void AfterStart() override { Mark("after-start"); }
};

TestModule* g_module = nullptr;

}  // namespace

extern "C" {
__attribute__((visibility("default"))) Vorlan::ModuleBase* ___InstantiateVorlanModule___(
    Vorlan::Application*);
__attribute__((visibility("default"))) void ___UninstantiateVorlanModule___();
}

extern "C" __attribute__((visibility("default"))) Vorlan::ModuleBase* ___InstantiateVorlanModule___(
    Vorlan::Application*) {
  if (!g_module) g_module = new TestModule();
  return g_module;
}

extern "C" __attribute__((visibility("default"))) void ___UninstantiateVorlanModule___() {
  delete g_module;
  g_module = nullptr;
}
