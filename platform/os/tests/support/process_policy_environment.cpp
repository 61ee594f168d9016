// Linked into a test binary, this sets the program's process policy before its first case runs,
// so that a case losing a peer under a writer meets what the program meets (EPIPE, not SIGPIPE).
#include <gtest/gtest.h>

#include "platform/os/process_policy.h"

namespace {

class ProcessPolicyEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { Platform::SetProcessPolicy(); }
};

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ProcessPolicyEnvironment);

}  // namespace
