#include "platform/os/process_policy.h"

#include <malloc.h>
#include <signal.h>

namespace Platform {

namespace {

// Caught rather than ignored: an ignored signal stays ignored across exec, and the programs this
// one starts (the update's installer, test servers) expect the default. The write that raised it
// returns EPIPE all the same.
extern "C" void OnBrokenPipe(int) {}

void CatchBrokenPipes() {
  struct sigaction action {};
  action.sa_handler = OnBrokenPipe;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &action, nullptr);
}

// x264's pictures (a few MiB each, dozens per encoder) come from the allocator's arena of the
// thread that opens or first feeds an encoder; once such a picture was freed, glibc raises its
// threshold for mapping a block on its own and serves blocks of that size from its arenas, where
// freed pictures leave holes that an encoder made anew (a quality change comes on a pool thread)
// does not fit again: each new full-HD encoder left about 6 MiB more resident, a camera session
// some more. A fixed threshold keeps every block of a picture's size mapped on its own and given
// back when freed (at the cost of fresh pages for each picture: about a tenth more CPU time in a
// full-HD live), and two arenas keep the smaller blocks of all threads together.
constexpr int kMappedBlockBytes = 128 * 1024;  // glibc's own starting threshold, kept fixed
constexpr int kArenas = 2;

void SetAllocator() {
  mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
  mallopt(M_ARENA_MAX, kArenas);
}

}  // namespace

void SetProcessPolicy() {
  CatchBrokenPipes();
  SetAllocator();
}

}  // namespace Platform
