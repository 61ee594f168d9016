// Which buffers a peer may have written: only private, anonymous, writable memory of this
// process, the whole range of it.
#include "platform/virtual_camera/writable_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace {

// The non-zero value places this in data loaded from the program file; a zero one would go to
// .bss, whose pages can be anonymous.
int g_global = 1;

const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// Owns one mapping and unmaps it on destruction, so it must not be copied. A failed mmap leaves
// base null, which the test asserts against before using a region.
struct Region {
  explicit Region(size_t length, int prot, int flags) : size(length) {
    base = static_cast<uint8_t*>(mmap(nullptr, length, prot, flags, -1, 0));
    if (base == MAP_FAILED) base = nullptr;
  }
  ~Region() {
    if (base) munmap(base, size);
  }
  uintptr_t Address(size_t offset = 0) const { return reinterpret_cast<uintptr_t>(base) + offset; }
  uint8_t* base = nullptr;
  size_t size;
};

TEST(WritableMemoryTest, OnlyPrivateAnonymousWritableRanges) {
  // Four pages, the last one made inaccessible, as a guard after a buffer.
  Region own(4 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
  ASSERT_NE(own.base, nullptr);
  // Splits the mapping into three usable pages and one unusable page. With 4096-byte pages, the 20
  // bytes from offset 12278 cross the border at 12288, so the check accepts the first part and
  // then refuses the range at the guard.
  ASSERT_EQ(mprotect(own.base + 3 * kPage, kPage, PROT_NONE), 0);
  Region readOnly(kPage, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
  Region shared(kPage, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
  ASSERT_NE(readOnly.base, nullptr);
  ASSERT_NE(shared.base, nullptr);
  uintptr_t unmapped;
  {
    // Mapped last and unmapped at the closing brace, so none of the regions above can occupy the
    // freed address.
    Region gone(kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    unmapped = gone.Address();
  }
  // Kept small on purpose: malloc may serve a large block from a private anonymous mapping of its
  // own, which the check would accept.
  std::unique_ptr<char[]> small(new char[64]);  // from the heap
  int onStack = 0;

  // The size in the "wrapping" row makes the end come out one below the start, which is refused
  // before the maps are read. The 4 GiB row does not wrap and fails at the guard page instead.
  struct Case {
    const char* what;
    uintptr_t address;
    uint64_t size;
    bool expected;
  } cases[] = {
      {"whole own buffer", own.Address(), 3 * kPage, true},
      {"inside own buffer", own.Address(100), 1000, true},
      {"last byte before the guard", own.Address(3 * kPage - 1), 1, true},
      {"into the guard page", own.Address(3 * kPage - 10), 20, false},
      {"read-only mapping", readOnly.Address(), 16, false},
      {"shared mapping", shared.Address(), 16, false},
      {"unmapped", unmapped, 16, false},
      {"heap", reinterpret_cast<uintptr_t>(small.get()), 64, false},
      {"stack", reinterpret_cast<uintptr_t>(&onStack), sizeof onStack, false},
      {"program data", reinterpret_cast<uintptr_t>(&g_global), sizeof g_global, false},
      {"null", 0, 16, false},
      {"empty", own.Address(), 0, false},
      {"wrapping", own.Address(), ~uint64_t{0}, false},
      {"4 GiB", own.Address(), uint64_t{1} << 32, false},
  };
  for (const auto& c : cases) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's allocator serves the heap from anonymous mappings.
    if (c.address == reinterpret_cast<uintptr_t>(small.get())) continue;
#endif
    // EXPECT lets the remaining rows run after a mismatch, and the text names the row that failed.
    EXPECT_EQ(Platform::IsPrivateWritableMemory(c.address, c.size), c.expected) << c.what;
  }
}

}  // namespace
