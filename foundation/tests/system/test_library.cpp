// A small library the shared-library tests load, call and free.
#include <atomic>

namespace {
std::atomic<int> g_calls{0};
}

extern "C" {
__attribute__((visibility("default"))) int vorlan_test_add(int a, int b);
__attribute__((visibility("default"))) int vorlan_test_calls();
}

extern "C" __attribute__((visibility("default"))) int vorlan_test_add(int a, int b) {
  ++g_calls;
  return a + b;
}

extern "C" __attribute__((visibility("default"))) int vorlan_test_calls() { return g_calls; }
