/*
 * Tests environment lookup, the environment of the logged-in user, version and system names, and
 * folder creation. Variables are changed through a guard that puts them back at the end of its
 * scope, so one test does not disturb the next. The user lookups read session records that the
 * fixture places under a temporary root, and one of them starts a child process to act as the
 * session's leader. Some results depend on whether the tests run as root, and those tests branch
 * on the effective user id.
 */
#include "foundation/system/environment.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "foundation/exception/framework_exception.h"
#include "foundation/system/file_version_info.h"
#include "impl/os_name.h"
#include "platform_root_fixture.h"

namespace Vorlan {
namespace {

// Sets (or, with null, unsets) a variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    // Copied at once, because the setenv or unsetenv below may invalidate the pointer that getenv
    // returned.
    if (had_) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // The flag tells a variable that was unset from one that was set to an empty string; both
    // leave old_ empty.
    if (had_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

TEST(EnvironmentTest, UnsetEmptyAndOtherCaseNames) {
  ScopedEnv unset("VORLAN_TEST_UNSET", nullptr);
  ScopedEnv empty("VORLAN_TEST_EMPTY", "");
  ScopedEnv mixed("Vorlan_Test_Mixed", "mixed");
  try {
    GetEnv("VORLAN_TEST_UNSET");
    FAIL() << "no exception";
  } catch (const NotFoundException& e) {
    EXPECT_EQ(e.GetMessage(), "VORLAN_TEST_UNSET");
    // The file name and line are part of what is checked, so moving the throw without keeping them
    // fails here.
    EXPECT_EQ(e.GetFile(), "foundation/src/system/environment_win");
    EXPECT_EQ(e.GetLine(), 150u);
  }
  EXPECT_EQ(GetEnv("VORLAN_TEST_UNSET", "fallback"), "fallback");
  EXPECT_FALSE(HasEnv("VORLAN_TEST_UNSET"));
  EXPECT_EQ(GetEnv("VORLAN_TEST_EMPTY"), "");
  // A variable that is set but empty counts as found, so the fallback is not used.
  EXPECT_EQ(GetEnv("VORLAN_TEST_EMPTY", "fallback"), "");
  EXPECT_TRUE(HasEnv("VORLAN_TEST_EMPTY"));
  // The variable was set as Vorlan_Test_Mixed, so both spellings are found only if case is
  // ignored.
  EXPECT_EQ(GetEnv("VORLAN_TEST_MIXED"), "mixed");
  EXPECT_EQ(GetEnv("vorlan_test_mixed"), "mixed");
}

TEST(EnvironmentTest, WindowsFoldersFallBackToTheirLinuxPlaces) {
  ScopedEnv home("HOME", "/home/presenter");
  // With this unset, APPDATA is derived from HOME by adding /.config; once it is set further down,
  // its value is taken as it is.
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  ScopedEnv appdata("APPDATA", nullptr);
  ScopedEnv programdata("PROGRAMDATA", nullptr);
  ScopedEnv profile("USERPROFILE", nullptr);
  EXPECT_EQ(GetEnv("appdata"), "/home/presenter/.config");
  EXPECT_EQ(GetEnv("PROGRAMDATA"), "/var/lib");
  EXPECT_EQ(GetHomeDir(), "/home/presenter");
  {
    ScopedEnv config("XDG_CONFIG_HOME", "/srv/config");
    EXPECT_EQ(GetEnv("APPDATA"), "/srv/config");
  }
  // A second guard on HOME works because guards are destroyed in reverse order: this one brings
  // back /home/presenter, then the first one restores the value from before the test.
  ScopedEnv noHome("HOME", nullptr);
  EXPECT_THROW(GetHomeDir(), NotFoundException);
}

class EnvForUserTest : public PlatformRootTest {};

TEST_F(EnvForUserTest, WithoutActiveSessionThrowsOrGivesTheDefault) {
  WriteFile("sessions/2", "UID=1000\nSTATE=online\n");  // a session, but not the active one
  try {
    GetEnvForUser("runmode");
    FAIL() << "no exception";
  } catch (const NotFoundException& e) {
    EXPECT_EQ(e.GetMessage(), "runmode");
    EXPECT_EQ(e.GetLine(), 206u);
  }
  EXPECT_EQ(GetEnvForUser("runmode", "release"), "release");
}

TEST_F(EnvForUserTest, SessionWithoutLeaderHasNoEnvironment) {
  // Without a LEADER entry there is no process to read from, although the session is active and
  // belongs to this user.
  WriteFile("sessions/1", "UID=" + std::to_string(getuid()) + "\nACTIVE=1\n");
  EXPECT_EQ(GetEnvForUser("PATH", "none"), "none");  // never this process's own environment
}

TEST_F(EnvForUserTest, ReadsTheSessionLeadersEnvironment) {
  // The session user's environment is that of the session's leader: a child with its own.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
    // A value that does not fit the 1024 characters of the expansion counts as not found.
    static std::string tooLong = "long=" + std::string(1100, 'x');
    // execve replaces the whole environment, so the child has just these two variables and any
    // other name must come back as missing.
    char* envp[] = {const_cast<char*>("runmode=dev"), &tooLong[0], nullptr};
    execve("/bin/sleep", argv, envp);
    // Reached if execve fails. _exit ends the child without running the exit handlers and buffer
    // flushes it inherited from the test program.
    _exit(127);
  }
  WriteFile("sessions/1", "UID=" + std::to_string(getuid()) + "\nACTIVE=1\nLEADER=" +
                              std::to_string(child) + "\n");
  // execve has replaced the child's environment once /proc shows it: the new image's name comes
  // a moment before its environment does.
  const std::string proc = "/proc/" + std::to_string(child);
  // Both the executable's name and the variable must be visible, since either alone could be seen
  // while the exec is still under way.
  const auto execed = [&proc] {
    std::ifstream in(proc + "/environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::filesystem::read_symlink(proc + "/exe").filename() == "sleep" &&
           env.find("runmode=dev") != std::string::npos;
  };
  // Waits up to 500 times 10 ms, about five seconds, and then goes on so that the checks below
  // report the failure.
  for (int i = 0; i < 500 && !execed(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // All three lookups come before the kill, because the environment can no longer be read from
  // /proc once the child has ended.
  const std::string value = GetEnvForUser("runmode", "none");
  const std::string missing = GetEnvForUser("VORLAN_NOT_IN_SESSION", "none");
  const std::string tooLong = GetEnvForUser("long", "none");
  kill(child, SIGKILL);
  // Reaps the child so that no zombie stays behind for the tests that follow.
  waitpid(child, nullptr, 0);
  if (geteuid() == 0) {
    EXPECT_EQ(value, "dev");
  } else {
    EXPECT_EQ(value, "none");  // only the system account may take a session user's token
  }
  // These two hold for either account: the name is absent from the child, and the other value is
  // too long to return.
  EXPECT_EQ(missing, "none");
  EXPECT_EQ(tooLong, "none");
}

TEST(EnvironmentTest, ExecutablePathAndCompiledInVersions) {
  EXPECT_EQ(GetApplicationPath(), std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(GetFileVersion().ToString(), VORLAN_EXPECTED_VERSION);
  EXPECT_EQ(GetProductVersion().ToString(), VORLAN_EXPECTED_VERSION);

  FileVersionInfo nt;
  EXPECT_TRUE(nt.Load("\\??\\" + GetApplicationPath()));
  EXPECT_EQ(nt.GetFileVersion().ToString(), VORLAN_EXPECTED_VERSION);

  FileVersionInfo none;
  EXPECT_FALSE(none.Load(VORLAN_TEST_LIBRARY));  // built without version information
  // A file without version data gives zeros and not an exception or an empty text.
  EXPECT_EQ(none.GetFileVersion().ToString(), "0.0.0.0");
  EXPECT_EQ(none.GetProductVersion().ToString(), "0.0.0.0");
  EXPECT_FALSE(none.Load("/nonexistent"));
}

TEST(EnvironmentTest, WindowsReleaseNames) {
  const struct {
    uint32_t major, minor;
    uint8_t type;
    const char* servicePack;
    const char* name;
  } cases[] = {
      {6, 1, 3, "", "Windows Server 2008 R2"},
      {10, 0, 1, "", "Windows 10"},
      {10, 0, 2, "", "Windows Server 2016"},
      {6, 4, 1, "", "Unknown"},
      {5, 2, 1, "", "Windows Server 2003/Windows Server 2003 R2"},
      {6, 1, 1, "Service Pack 1", "Windows 7 Service Pack 1"},
      {7, 0, 1, "SP", "Unknown SP"},
      {5, 1, 3, "", "Windows XP"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WindowsReleaseName(c.major, c.minor, c.type, c.servicePack), c.name)
        << c.major << "." << c.minor;
  }
  // The first number picks the family, and within family 1 the minor version separates 95 from 98.
  EXPECT_EQ(WindowsFamilyName(1, 0), "Windows 95");
  EXPECT_EQ(WindowsFamilyName(1, 10), "Windows 98");
  EXPECT_EQ(WindowsFamilyName(2, 0), "Windows NT");
  EXPECT_EQ(ProcessorArchitectureName(12), "Unknown");
  EXPECT_EQ(ProcessorArchitectureName(9), "X64");
}

TEST(EnvironmentTest, LinuxIsNotReportedAsAWindowsRelease) {
  // A 6.1 kernel would read as "Windows 7" through the Windows table.
  EXPECT_EQ(GetOsName().rfind("Windows", 0), std::string::npos) << GetOsName();
  EXPECT_EQ(GetOsName(), GetOsProductName());
  EXPECT_EQ(GetOsNameLegacy(), "Unknown");
  EXPECT_NE(GetOsVersion().ToString(), "0.0.0.0");
  EXPECT_EQ(GetOsFullName(), GetOsProductName() + " " + GetOsVersion().ToString() + "-" +
                                 GetProcessorArchitecture());
}

TEST(EnvironmentTest, UserAndProcess) {
  if (geteuid() == 0) {
    // Root is the counterpart of the Windows system account and is reported under that name.
    EXPECT_EQ(GetCurrentUserName(), "SYSTEM");
  } else {
    EXPECT_FALSE(GetCurrentUserName().empty());
  }
  EXPECT_EQ(CurrentProcessId(), static_cast<uint32_t>(getpid()));
}

class CreateDirectoriesTest : public PlatformRootTest {};

TEST_F(CreateDirectoriesTest, MakesParentsAndAcceptsWhatExists) {
  EXPECT_FALSE(CreateDirectories(""));
  EXPECT_TRUE(CreateDirectories(root_ + "/a/b/c"));
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/a/b/c"));
  WriteFile("file", "x");
  // An existing path counts as success even if it is a regular file, which must stay as it was;
  // nothing can be created below it, so the last call fails.
  EXPECT_TRUE(CreateDirectories(root_ + "/file"));
  EXPECT_TRUE(std::filesystem::is_regular_file(root_ + "/file"));
  EXPECT_FALSE(CreateDirectories(root_ + "/file/below"));
}

}  // namespace
}  // namespace Vorlan
