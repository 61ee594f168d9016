/*
 * Checks that SignalSafeWrite delivers every byte in order while signals keep breaking into it,
 * and that it leaves errno as it was. One thread writes 1 MiB into a one-page pipe while the test
 * thread signals it and drains the pipe, so the write blocks again and again.
 */
#include "platform/os/signal_safe_write.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace Platform {
namespace {

// The signal needs a handler, even an empty one: by default it would end the process, and ignored
// it would not interrupt the write.
void Interrupt(int) {}

// A pipe that holds one page, so a large write blocks and signals cut it short.
struct SmallPipe {
  SmallPipe() {
    EXPECT_EQ(pipe(fds), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
  }
  // A descriptor of -1 counts as closed, which lets the writer close its end early without a
  // second close here.
  ~SmallPipe() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  int fds[2] = {-1, -1};
};

TEST(SignalSafeWriteTest, InterruptedAndPartialWritesGoOnUntilEveryByteIsOut) {
  // No SA_RESTART: a signal makes a blocked write return early, with a part written or EINTR.
  struct sigaction action = {};
  struct sigaction previous = {};
  action.sa_handler = Interrupt;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  std::string text(1 << 20, '\0');
  // The letters repeat only every 26 bytes (a, h, o, v, c, ...), so a lost or repeated page of
  // 4096 bytes shifts the pattern by 14 and shows up.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i * 7 % 26);
  SmallPipe channel;
  std::atomic<bool> done{false};
  bool complete = false;
  int errnoAfter = 0;
  std::thread writer([&] {
    // A marker value that a pipe write has no reason to set, so finding it afterwards shows that
    // errno was restored.
    errno = ENOTTY;
    complete = SignalSafeWrite(channel.fds[1], text.data(), text.size());
    errnoAfter = errno;
    // Closing the write end gives the reader its end of file; without it the loop below would
    // block for good.
    close(channel.fds[1]);
    channel.fds[1] = -1;
    done = true;
  });

  std::string received;
  char chunk[1024];
  int interruptions = 0;
  for (;;) {
    // One signal goes out per round, and 1 MiB in chunks of 1024 bytes takes at least 1024 reads,
    // which is why well over 100 interruptions are expected.
    if (!done) {
      pthread_kill(writer.native_handle(), SIGUSR1);
      ++interruptions;
    }
    const ssize_t n = read(channel.fds[0], chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(chunk, static_cast<std::size_t>(n));
  }
  writer.join();
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_GT(interruptions, 100);
  EXPECT_TRUE(complete);
  EXPECT_EQ(received.size(), text.size());
  EXPECT_TRUE(received == text);
  EXPECT_EQ(errnoAfter, ENOTTY);
}

TEST(SignalSafeWriteTest, ADescriptorThatTakesNothingIsAFailureAndErrnoStays) {
  errno = ENOTTY;
  // Descriptor -1 makes a write fail with EBADF, yet the caller must still see its old errno.
  EXPECT_FALSE(SignalSafeWrite(-1, "x", 1));
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_TRUE(SignalSafeWrite(-1, "", 0));  // nothing to write, nothing written
}

}  // namespace
}  // namespace Platform
