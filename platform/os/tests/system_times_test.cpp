// The processor and memory figures against what the process itself does: the machine's busy
// time holds the processor time the process spends, its resident set grows by what it touches, and the machine's figures keep the Windows
// relations (kernel time includes idle time; load is the share of memory in use).
#include "platform/os/system_times.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace {

constexpr uint64_t kHundredNsPerMs = 10000;

TEST(SystemTimesTest, ProcessorTimesGrowByWhatIsSpent) {
  uint64_t idle0, kernel0, user0, processKernel0, processUser0;
  ASSERT_TRUE(Platform::GetSystemTimes(&idle0, &kernel0, &user0));
  ASSERT_TRUE(Platform::GetProcessTimes(&processKernel0, &processUser0));
  EXPECT_GE(kernel0, idle0) << "kernel time includes the idle time";

  // Spend 200 ms of processor time (however long a loaded machine takes to give it).
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  uint64_t processKernel1 = processKernel0, processUser1 = processUser0;
  volatile uint64_t spin = 0;
  while ((processKernel1 - processKernel0) + (processUser1 - processUser0) <
             200 * kHundredNsPerMs &&
         std::chrono::steady_clock::now() < limit) {
    for (int i = 0; i < 100000; ++i) spin = spin + 1;
    ASSERT_TRUE(Platform::GetProcessTimes(&processKernel1, &processUser1));
  }
  ASSERT_GE((processKernel1 - processKernel0) + (processUser1 - processUser0),
            200 * kHundredNsPerMs);

  uint64_t idle1, kernel1, user1;
  ASSERT_TRUE(Platform::GetSystemTimes(&idle1, &kernel1, &user1));
  // The machine's busy time holds the process's, up to the 10 ms ticks /proc/stat counts in.
  const uint64_t busy = (kernel1 - kernel0) + (user1 - user0) - (idle1 - idle0);
  EXPECT_GE(busy, 150 * kHundredNsPerMs);
  EXPECT_GE(kernel1 - kernel0, idle1 - idle0);
}

TEST(SystemTimesTest, MemoryFiguresFollowTheProcessResidentSet) {
  Platform::MemoryStatus status;
  ASSERT_TRUE(Platform::GlobalMemoryStatusEx(&status));
  EXPECT_GT(status.totalPhys, 0u);
  EXPECT_LE(status.availPhys, status.totalPhys);
  EXPECT_GT(status.memoryLoad, 0u);
  EXPECT_LE(status.memoryLoad, 100u);

  Platform::ProcessMemoryCounters before;
  ASSERT_TRUE(Platform::GetProcessMemoryInfo(&before));
  const size_t size = size_t{64} << 20;
  std::unique_ptr<char[]> block(new char[size]);
  // Written through a volatile pointer, page by page: an optimiser may not drop the writes.
  volatile char* pages = block.get();
  for (size_t at = 0; at < size; at += 4096) pages[at] = 1;
  pages[size - 1] = 1;
  Platform::ProcessMemoryCounters after;
  ASSERT_TRUE(Platform::GetProcessMemoryInfo(&after));
  EXPECT_GE(after.workingSetSize, before.workingSetSize + size / 2);
  EXPECT_GE(after.peakWorkingSetSize, after.workingSetSize);
  EXPECT_EQ(block[size - 1], 1);
}

}  // namespace
