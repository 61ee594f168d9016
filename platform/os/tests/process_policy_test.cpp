#include "platform/os/process_policy.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace Platform {
namespace {

// Each case sets the policy first, as main does, before it starts any thread.

// A write whose reader has gone fails with EPIPE; without the policy SIGPIPE ends this process.
TEST(ProcessPolicyTest, AWriteToAGonePeerFailsWithEpipeAndTheProcessGoesOn) {
  SetProcessPolicy();
  struct Case {
    const char* peer;
    int (*make)(int fds[2]);
  };
  const Case cases[] = {
      {"a pipe's reader", [](int fds[2]) { return pipe(fds); }},
      {"a local socket's other end",
       [](int fds[2]) { return socketpair(AF_UNIX, SOCK_STREAM, 0, fds); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    int fds[2];
    ASSERT_EQ(c.make(fds), 0);
    ASSERT_EQ(close(fds[0]), 0);
    for (int attempt = 0; attempt < 2; ++attempt) {
      errno = 0;
      EXPECT_EQ(write(fds[1], "x", 1), -1);
      EXPECT_EQ(errno, EPIPE);
    }
    close(fds[1]);
  }
}

// An ignored signal would stay ignored across exec; a program started from this one dies of
// SIGPIPE as by default.
TEST(ProcessPolicyTest, AProgramStartedFromThisOneHasTheDefaultSigpipe) {
  SetProcessPolicy();
  const char* argv[] = {"/bin/sh", "-c", "kill -PIPE $$; exit 7", nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ),
            0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
}

// Blocks pass through here, so that the compiler keeps each allocation and its release.
void* volatile g_block = nullptr;

// The number of arenas the allocator has made so far.
int Arenas() {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  malloc_info(0, out);
  std::fclose(out);
  int count = 0;
  for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++count;
  std::free(text);
  return count;
}

// A block of a picture's size is mapped on its own every time, even after one was freed (glibc
// would then serve that size from its arenas), and threads share two arenas.
TEST(ProcessPolicyTest, TheAllocatorMapsPictureSizedBlocksAndKeepsToTwoArenas) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer has an allocator of its own";
#endif
  SetProcessPolicy();
  constexpr size_t kPicture = 1920 * 1080 * 3 / 2;
  g_block = malloc(kPicture);
  free(g_block);
  const size_t mappedBefore = mallinfo2().hblks;
  g_block = malloc(kPicture);
  EXPECT_EQ(mallinfo2().hblks, mappedBefore + 1);
  free(g_block);

  // Threads that all hold a block at once, each from the arena it was given.
  constexpr int kThreads = 4;
  std::mutex mutex;
  std::condition_variable changed;
  int holding = 0;
  bool release = false;
  std::vector<void*> blocks(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      blocks[i] = malloc(64);
      std::unique_lock<std::mutex> lock(mutex);
      ++holding;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return holding == kThreads; });
  }
  EXPECT_LE(Arenas(), 2);
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  for (auto& thread : threads) thread.join();
  for (void* block : blocks) free(block);
}

}  // namespace
}  // namespace Platform
