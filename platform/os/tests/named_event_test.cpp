// Named events: create/open semantics, auto and manual reset, waits across processes, and an
// object that disappears with its last holder, also when that holder is killed.
#include "platform/os/named_event.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/os/last_error.h"

namespace fs = std::filesystem;
using namespace Platform;

namespace {

// Each case gets a root folder of its own, set in the environment before the first event call and
// inherited by forked children, so the fixed name cannot meet events of another run. The name
// mixes a backslash, a slash, a colon and a space, which its path has to cope with.
class NamedEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/named_event_test.XXXXXX";
    root_ = ::mkdtemp(pattern);
    ::setenv("VORLAN_PLATFORM_ROOT", root_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string root_;
  const std::wstring name_ = L"Global\\demo_event/with:odd chars";
};

// Runs `body` in a child process and returns its exit status.
template <class Body>
pid_t Spawn(Body body) {
  pid_t pid = ::fork();
  // _exit ends the child without going back into the test framework: no exit handlers run, and the
  // fixture copied by the fork does not remove the folder the parent still uses.
  if (pid == 0) ::_exit(body());
  return pid;
}

int StatusOf(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which no exit status can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child process that creates a signalled auto-reset event of `name` and holds it until killed;
// -1 when it could not make the event.
pid_t SpawnHolder(const std::wstring& name) {
  // The pipe tells the parent when the event exists; without it the parent could look for the
  // name, or kill the child, too early.
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = Spawn([&] {
    auto event = NamedEvent::Create(name, false, true, kSynchronize | kEventModifyState);
    char c = event ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    ::pause();
    return 0;
  });
  char c = 0;
  const bool made = ::read(ready[0], &c, 1) == 1 && c == 'y';
  ::close(ready[0]);
  ::close(ready[1]);
  // A child that failed to make the event sits in pause as well, so it has to be killed and reaped
  // here.
  if (made) return child;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return -1;
}

TEST_F(NamedEventTest, CreateThenCreateAgainOpensTheSameObjectWithItsState) {
  // Starts as the opposite of the expected result, so the check below proves that Create wrote the
  // flag.
  bool existed = true;
  auto first = NamedEvent::Create(name_, true, false, kSynchronize, &existed);
  ASSERT_TRUE(first);
  EXPECT_FALSE(existed);
  EXPECT_FALSE(first->IsSignaled());

  auto second = NamedEvent::Create(name_, true, true, kSynchronize, &existed);
  ASSERT_TRUE(second);
  EXPECT_TRUE(existed);
  EXPECT_EQ(GetLastError(), kErrorAlreadyExists);
  EXPECT_FALSE(second->IsSignaled()) << "opening must not apply the initial state";
  // The rights passed to Create are those of other accounts; the creator's own handle may set the
  // event although only kSynchronize was passed.
  ASSERT_TRUE(first->Set());
  EXPECT_TRUE(second->IsSignaled());
}

TEST_F(NamedEventTest, OpenFindsOnlyLiveEventsAndTheLastCloseRemovesTheObject) {
  EXPECT_FALSE(NamedEvent::Open(name_, kSynchronize));
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);
  {
    // Manual reset and signalled from the start, so the probe has a state to find that it did not
    // set itself.
    auto event = NamedEvent::Create(name_, true, true, kSynchronize);
    ASSERT_TRUE(event);
    auto probe = NamedEvent::Open(name_, kSynchronize);
    ASSERT_TRUE(probe);
    EXPECT_TRUE(probe->IsSignaled());
    EXPECT_FALSE(probe->Set()) << "a wait-only handle may not set";
    EXPECT_EQ(GetLastError(), kErrorAccessDenied);
  }
  // Both handles closed at the end of the block, the probe first and then the creator's.
  EXPECT_FALSE(fs::exists(NamedEventPath(name_)));
  EXPECT_FALSE(NamedEvent::Open(name_, kSynchronize));
}

TEST_F(NamedEventTest, ResetModes) {
  struct Case {
    bool manual;
    // The first wait uses up an auto-reset signal, so the second times out; a manual-reset event
    // stays signalled until Reset.
    WaitResult secondWait;
  } cases[] = {{false, WaitResult::kTimeout}, {true, WaitResult::kSignaled}};
  for (const auto& c : cases) {
    // The event of the round before is closed by now, so the same name can be made again with the
    // other reset mode.
    auto event = NamedEvent::Create(name_, c.manual, false, kSynchronize | kEventModifyState);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->Wait(0), WaitResult::kTimeout);
    event->Set();
    EXPECT_EQ(event->Wait(0), WaitResult::kSignaled);
    EXPECT_EQ(event->Wait(10), c.secondWait) << "manual=" << c.manual;
    event->Reset();
    EXPECT_FALSE(event->IsSignaled());
  }
}

TEST_F(NamedEventTest, AKilledHolderLeavesNothingBehind) {
  const pid_t child = SpawnHolder(name_);
  ASSERT_GT(child, 0);
  // The handle is a temporary that closes with this statement, which leaves the child as the only
  // holder when it is killed.
  EXPECT_TRUE(NamedEvent::Open(name_, kSynchronize));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  EXPECT_TRUE(fs::exists(NamedEventPath(name_))) << "the file outlives the crash";
  EXPECT_FALSE(NamedEvent::Open(name_, kSynchronize));
  bool existed = true;
  auto fresh = NamedEvent::Create(name_, false, false, kSynchronize, &existed);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(existed);
  // The killed holder had made its event signalled, so a clear state here shows that nothing was
  // taken over from the leftover file.
  EXPECT_FALSE(fresh->IsSignaled());
}

TEST_F(NamedEventTest, ASetInOneProcessWakesAWaiterInAnother) {
  auto event = NamedEvent::Create(name_, false, false, kSynchronize | kEventModifyState);
  ASSERT_TRUE(event);
  pid_t child = Spawn([&] {
    // Opens the event by name instead of using the handle inherited through the fork, so the test
    // covers the path an unrelated process takes.
    auto mine = NamedEvent::Open(name_, kSynchronize | kEventModifyState);
    if (!mine) return 2;
    return mine->Wait(60000) == WaitResult::kSignaled ? 0 : 3;
  });
  // Gives the child time to block in Wait. If it is slower, the result is the same: the parent
  // keeps the event alive and the signal stays until a wait takes it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  event->Set();
  EXPECT_EQ(StatusOf(child), 0);
  EXPECT_FALSE(event->IsSignaled()) << "the child's wait consumed the auto-reset signal";
}

TEST_F(NamedEventTest, WakeEndsAWaitWhoseStopFlagIsSet) {
  auto event = NamedEvent::Create(name_, false, false, kSynchronize | kEventModifyState);
  ASSERT_TRUE(event);
  std::atomic<bool> stop{false};
  auto start = std::chrono::steady_clock::now();
  std::thread waiter([&] { EXPECT_EQ(event->Wait(kInfinite, &stop), WaitResult::kStopped); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The flag must be set before Wake: a waiter woken first could find it still false and go back
  // to an endless wait.
  stop = true;
  event->Wake();
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(NamedEventTest, ModeOfANewObjectFollowsTheRightsOfOtherAccounts) {
  struct Case {
    uint32_t others;
    // The right to wait maps to read permission and the right to modify to write permission. The
    // 0666 case also shows that a usual umask of 022, which would leave 0644, does not narrow the
    // mode.
    mode_t mode;
  } cases[] = {{kSynchronize, 0644}, {kSynchronize | kEventModifyState, 0666}, {0, 0600}};
  for (const auto& c : cases) {
    auto event = NamedEvent::Create(name_, true, false, c.others);
    ASSERT_TRUE(event);
    struct stat st {};
    ASSERT_EQ(::stat(NamedEventPath(name_).c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one of
    // these fails the check too.
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
}

// Runs `body` in a child process under an unprivileged account; 77 when the switch failed.
template <class Body>
pid_t SpawnAsOtherAccount(Body body) {
  return Spawn([&] {
    // The group goes first: once setuid has given up root, the process may no longer change its
    // group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 77;
    return body();
  });
}

TEST_F(NamedEventTest, AnotherAccountMayOnlyWaitAndSetWhatWasGranted) {
  // Only root can switch accounts. mkdtemp makes the folder with mode 0700, so it is opened up
  // next; otherwise the other account would fail on the folder and not on the event's own rights.
  if (::geteuid() != 0) GTEST_SKIP() << "needs an account to switch from";
  ::chmod(root_.c_str(), 0755);
  struct Case {
    uint32_t others;
    bool canSet;
  } cases[] = {{kSynchronize | kEventModifyState, true}, {kSynchronize, false}};
  for (const auto& c : cases) {
    auto event = NamedEvent::Create(name_, false, false, c.others);
    ASSERT_TRUE(event);
    const pid_t child = SpawnAsOtherAccount([&] {
      bool existed = false;
      // Creating an existing event asks for all access, which only its own account has.
      if (NamedEvent::Create(name_, false, false, kSynchronize, &existed)) return 2;
      // Each check returns its own number, so the exit status seen by the parent names the step
      // that failed.
      if (GetLastError() != kErrorAccessDenied) return 3;
      if (NamedEvent::Open(name_, kEventAllAccess)) return 4;
      auto mine = NamedEvent::Open(name_, kSynchronize | kEventModifyState);
      if (!c.canSet) return mine ? 5 : 0;
      if (!mine || !mine->Set()) return 6;
      return 0;
    });
    EXPECT_EQ(StatusOf(child), 0) << "others=" << c.others;
    // The parent's wait confirms the outcome from its side: a granted Set reached the same object,
    // and a refused one left no signal.
    EXPECT_EQ(event->Wait(0), c.canSet ? WaitResult::kSignaled : WaitResult::kTimeout);
  }
}

TEST_F(NamedEventTest, AnotherAccountsKilledHolderDoesNotBlockTheNextCreator) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs an account to switch from";
  ::chmod(root_.c_str(), 0755);
  // The holder runs as root here, so the file it leaves behind belongs to root while the next
  // creator is another account.
  const pid_t holder = SpawnHolder(name_);
  ASSERT_GT(holder, 0);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);

  // The leftover file belongs to this account, in a sticky folder the other may not remove from.
  const pid_t creator = SpawnAsOtherAccount([&] {
    bool existed = true;
    auto event = NamedEvent::Create(name_, false, false, kSynchronize | kEventModifyState, &existed);
    if (!event) return 2;
    // The dead holder's event was signalled; neither its existence nor its state may show in the
    // new one.
    if (existed || event->IsSignaled()) return 3;
    if (!event->Set() || event->Wait(0) != WaitResult::kSignaled) return 4;
    return 0;
  });
  EXPECT_EQ(StatusOf(creator), 0);
}

// What another account leaves at an event's name without holding it (in the shared folder, where
// this account can neither remove nor rewrite it) is no running instance: the event is made beside
// it, and every later creator and opener of this account finds that one.
TEST_F(NamedEventTest, AnotherAccountsLeftoverThatCannotBeResetIsSetAside) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs an account to switch from";
  ::chmod(root_.c_str(), 0755);
  const std::string path = NamedEventPath(name_);
  struct Plant {
    const char* title;
    std::function<void()> make;
  } plants[] = {
      {"file others may only read", [&] {
         std::ofstream(path) << std::string(16, '\0');
         ::chmod(path.c_str(), 0644);
       }},
      {"file others may not open", [&] {
         std::ofstream(path) << "x";
         ::chmod(path.c_str(), 0600);
       }},
      {"FIFO", [&] { ::mkfifo(path.c_str(), 0644); }},
      {"link", [&] { fs::create_symlink("/etc/passwd", path); }},
      {"folder", [&] { fs::create_directory(path); }},
  };
  for (const auto& plant : plants) {
    SCOPED_TRACE(plant.title);
    { auto made = NamedEvent::Create(name_, false, false, kSynchronize); }  // makes the folder
    plant.make();
    const pid_t child = SpawnAsOtherAccount([&] {
      bool existed = true;
      auto first = NamedEvent::Create(name_, false, false, kSynchronize | kEventModifyState,
                                      &existed);
      if (!first) return 2;
      if (existed || first->IsSignaled()) return 3;
      // Finding the event in place proves that the second Create went to the same substitute name
      // instead of making one more.
      auto again = NamedEvent::Create(name_, false, false, kSynchronize, &existed);
      if (!again || !existed) return 4;
      auto opened = NamedEvent::Open(name_, kSynchronize | kEventModifyState);
      // Set through one handle and seen through the other: both stand for one object, not two
      // files beside each other.
      if (!opened || !opened->Set() || !first->IsSignaled()) return 5;
      return 0;
    });
    EXPECT_EQ(StatusOf(child), 0);
    std::error_code ec;
    // symlink_status looks at the link itself; following it would report on the link's target
    // instead of the planted entry.
    EXPECT_TRUE(fs::exists(fs::symlink_status(path, ec))) << "the leftover is not touched";
    // Clears the name for the next plant, whatever its kind; a link is removed without touching
    // its target.
    fs::remove_all(path);
    EXPECT_FALSE(NamedEvent::Open(name_, kSynchronize)) << "the event went with its holder";
  }

  // The alternatives are few: once all are taken the name stays unusable, as before.
  { auto made = NamedEvent::Create(name_, false, false, kSynchronize); }
  // Takes the plain path and then path~1 to path~7, eight names in all, each with a file that the
  // other account cannot open.
  for (int slot = 0; slot < 8; ++slot) {
    const std::string taken = slot == 0 ? path : path + "~" + std::to_string(slot);
    std::ofstream(taken) << "x";
    ::chmod(taken.c_str(), 0600);
  }
  const pid_t child = SpawnAsOtherAccount([&] {
    if (NamedEvent::Create(name_, false, false, kSynchronize)) return 2;
    return GetLastError() == kErrorAccessDenied ? 0 : 3;
  });
  EXPECT_EQ(StatusOf(child), 0);
}

TEST_F(NamedEventTest, PlantedFilesAreRefused) {
  auto path = NamedEventPath(name_);
  // No event has been made under this root yet, so the folder for the link has to be created by
  // hand.
  fs::create_directories(fs::path(path).parent_path());
  fs::create_symlink("/etc/passwd", path);
  EXPECT_FALSE(NamedEvent::Create(name_, true, false, kSynchronize));
  EXPECT_FALSE(NamedEvent::Open(name_, kSynchronize));
  // Here the link belongs to the calling account itself. Create refuses the name instead of
  // choosing another, and the link stays in place.
  EXPECT_TRUE(fs::is_symlink(path));
}

}  // namespace
