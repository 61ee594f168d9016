/*
 * Tests process lookup, the walk over the process list, the account behind a token, and sessions
 * with impersonation. Expected values come from the system itself, through getpid, getppid and
 * /proc, or from a forked child. The session tests write their records under a temporary root, so
 * logins on the machine do not affect them. Impersonation lasts as long as its object lives and
 * holds for the thread that created it.
 */
#include "foundation/system/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "foundation/system/environment.h"
#include "foundation/system/session.h"
#include "foundation/system/token.h"
#include "platform/os/session.h"
#include "platform_root_fixture.h"

namespace Vorlan {
namespace {

TEST(ProcessTest, FindsThisProcessByIdWithNameAndPath) {
  const auto self = Process::Find(static_cast<uint32_t>(getpid()));
  ASSERT_NE(self, nullptr);
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(self->GetName(), std::filesystem::path(exe).filename().string());
  EXPECT_EQ(self->GetPath(), GetApplicationPath());
  EXPECT_EQ(self->GetParentId(), static_cast<uint32_t>(getppid()));

  Process current;
  EXPECT_EQ(current.GetId(), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(current.GetName(), self->GetName());
  EXPECT_EQ(current.GetSessionId(), self->GetSessionId());
  EXPECT_EQ(current.GetParentId(), static_cast<uint32_t>(getppid()));
}

TEST(ProcessTest, UnknownIdFindsNothing) {
  // This id lies far above the largest process id Linux hands out, so no process can have it.
  EXPECT_EQ(Process::Find(0x7FFFFFF0u), nullptr);
  EXPECT_EQ(GetProcessImagePath(0x7FFFFFF0u), "");
}

TEST(ProcessTest, ParentIdOutlivesTheParent) {
  // A child that ends: its Process keeps the recorded parent id.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Keeps the child alive until the parent has looked it up and killed it.
    pause();
    _exit(0);
  }
  // Has to come before the kill: the parent id is recorded here, while the path is looked up when
  // asked for and is empty once the child is gone.
  auto found = Process::Find(static_cast<uint32_t>(child));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->GetParentId(), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(found->GetPath(), "");  // gone: nothing to open
}

TEST(ProcessTest, WalkVisitsEveryProcessUntilTold) {
  int all = 0;
  // The callback returns true to go on. This one does so throughout and counts all entries; the
  // next returns false on its second call, which ends the walk at 2.
  ForEachProcessEntry([&](_SYSTEM_PROCESS_INFORMATION*) { return ++all > 0; });
  int visited = 0;
  ForEachProcessEntry([&](_SYSTEM_PROCESS_INFORMATION*) { return ++visited < 2; });
  EXPECT_GT(all, 1);
  EXPECT_EQ(visited, 2);
}

TEST(ProcessTest, ListQueryReportsTheSizeItNeeds) {
  uint8_t small[16] = {};
  uint32_t needed = 0;
  EXPECT_EQ(Platform::NtQuerySystemInformation(Platform::kSystemProcessInformationClass, small,
                                               sizeof small, &needed),
            Platform::kStatusInfoLengthMismatch);
  EXPECT_GT(needed, sizeof small);
  // The extra 4096 bytes leave room for processes that start between the two queries.
  std::vector<uint8_t> fits(needed + 4096);
  EXPECT_EQ(Platform::NtQuerySystemInformation(Platform::kSystemProcessInformationClass,
                                               fits.data(), static_cast<uint32_t>(fits.size()),
                                               &needed),
            Platform::kStatusSuccess);
}

TEST(TokenTest, CurrentTokenNamesTheAccount) {
  auto token = GetCurrentProcessToken();
  ASSERT_TRUE(token->IsValid());
  // The result pairs an error code with the user. An error goes with a null user, as the empty
  // handle below shows.
  const auto user = GetTokenUser(*token);
  ASSERT_FALSE(user.first) << user.first.message();
  ASSERT_NE(user.second, nullptr);
  EXPECT_EQ(user.second->name, GetCurrentUserName());
  EXPECT_FALSE(user.second->domain.empty());

  HandleGuard none;
  const auto failed = GetTokenUser(none);
  EXPECT_TRUE(failed.first);
  EXPECT_EQ(failed.second, nullptr);
}

class SessionTest : public PlatformRootTest {};

TEST_F(SessionTest, NoSessionsMeansNoIdsAndNoImpersonation) {
  EXPECT_TRUE(GetSessions().empty());
  EXPECT_TRUE(GetActiveSessionIds().empty());
  ImpersonateActiveUser impersonation;
  EXPECT_FALSE(impersonation.IsImpersonating());
  EXPECT_FALSE(Platform::ImpersonatedUser(nullptr));
}

TEST_F(SessionTest, ListsRecordsAndImpersonatesTheActiveUserForThisThreadOnly) {
  WriteFile("sessions/2", "UID=1000\nSTATE=online\nTTY=tty2\n");
  WriteFile("sessions/5", "UID=" + std::to_string(getuid()) + "\nACTIVE=1\nSEAT=seat0\n");
  WriteFile("sessions/c1", "UID=1000\nACTIVE=1\n");  // no Windows session number
  const auto sessions = GetSessions();
  // The record c1 is left out because its name is not a number, even though it is marked active.
  // The other two come back ordered by id, and the station name is taken from TTY or SEAT,
  // whichever the record has.
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0]->id, 2u);
  EXPECT_NE(sessions[0]->state, 0u);
  EXPECT_EQ(sessions[0]->stationName, "tty2");
  EXPECT_EQ(sessions[1]->stationName, "seat0");
  EXPECT_EQ(GetActiveSessionIds(), std::vector<uint32_t>{5});
  {
    ImpersonateActiveUser impersonation;
    // Taking over the session user needs root, so for other accounts the object exists but does
    // not impersonate.
    EXPECT_EQ(impersonation.IsImpersonating(), geteuid() == 0);
    // Starts as true so that the check fails unless the thread has really stored false.
    bool otherThread = true;
    std::thread([&] { otherThread = Platform::ImpersonatedUser(nullptr); }).join();
    EXPECT_FALSE(otherThread);
  }
  // The object went out of scope with the block above, so this thread is itself again.
  EXPECT_FALSE(Platform::ImpersonatedUser(nullptr));
}

}  // namespace
}  // namespace Vorlan
