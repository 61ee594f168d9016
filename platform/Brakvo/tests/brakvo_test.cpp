// Crash reports from child processes that really fault: the signal they die by, the report's
// fields and backtrace, the dump type's core-file choice, and disarming.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Brakvo/brakvo.h"

namespace fs = std::filesystem;

namespace {

// The non-ASCII é makes the report test check the conversion from wide characters to UTF-8 as
// well.
const wchar_t* Message() { return L"Démo crashed"; }

// N is deduced from the array, so each field is bounded by its own size: a field of 8 units takes
// at most 7, and the zero fill leaves the terminator in place.
template <size_t N>
void Fill(char16_t (&field)[N], const char16_t* text) {
  std::memset(field, 0, sizeof(field));
  for (size_t i = 0; i + 1 < N && text[i]; ++i) field[i] = text[i];
}

CrashInfo Info() {
  CrashInfo info;
  std::memset(&info, 0, sizeof(info));
  Fill(info.appId, u"app-1");
  Fill(info.appVersion, u"1.3.4.741");
  Fill(info.deviceId, u"0123456789abcdef0123456789abcdef");
  Fill(info.appendFile, u"/tmp/extra.log");
  return info;
}

// The volatile operands keep the compiler from folding the division away, so the CPU really
// executes it and raises SIGFPE. noinline gives the function its own frame for the backtrace, and
// no_sanitize keeps a sanitizer build from catching the fault first.
__attribute__((noinline, no_sanitize("undefined"))) void DivideByZero() {
  volatile int a = 3, b = 0;
  volatile int result = a / b;
  (void)result;
}
// The pointer itself is volatile, so the compiler must load it and cannot treat the store as a
// known null write and drop it.
__attribute__((noinline, no_sanitize("undefined"))) void WriteThroughNull() {
  volatile int* volatile p = nullptr;
  *p = 1;
}
__attribute__((noinline)) void Abort() { ::abort(); }
__attribute__((noinline)) void Trap() { __builtin_trap(); }

class BrakvoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/brakvo_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Neither level is created here; the tests rely on the library making the whole path.
    dumps_ = root_ / "dumps" / "nested";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs `body` in a child that arms first (and disarms again with `disarm`); returns its wait
  // status.
  int RunChild(void (*body)(), uint32_t dumpType = 0, bool disarm = false) {
    // The fault happens in a forked child, so the test process survives to read the wait status
    // and the report.
    const pid_t pid = ::fork();
    if (pid == 0) {
      // A core file, when the system writes one into the working folder, goes with the rest.
      if (::chdir(root_.c_str()) != 0) ::_exit(91);
      // Exit codes 90 and 91 mark a failed setup. Either one, like the 0 after a body that
      // returns, makes WIFSIGNALED false, so it cannot pass for a crash.
      if (!InitSDK(dumps_.wstring().c_str(), Info(), &Message)) ::_exit(90);
      SetDumpType(dumpType);
      SetExtraInfo(L"{\"user\": \"ü\"}");
      if (disarm) UnInitSDK();
      body();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // This is the raw status; callers decode it with WIFSIGNALED and WTERMSIG.
    return status;
  }

  std::vector<std::string> Reports() const {
    std::vector<std::string> texts;
    // Iterating a missing folder would throw. An empty list is what the disarmed test expects in
    // that case.
    if (!fs::exists(dumps_)) return texts;
    for (const auto& entry : fs::directory_iterator(dumps_)) {
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      texts.push_back(text.str());
    }
    return texts;
  }

  fs::path root_, dumps_;
};

TEST_F(BrakvoTest, EachFaultLeavesAReportNamingTheCrashingFunctionAndEndsByItsSignal) {
  struct Case {
    void (*body)();
    int signal;
    const char* name;
    const char* function;
  } cases[] = {
      {&DivideByZero, SIGFPE, "SIGFPE", "DivideByZero"},
      {&WriteThroughNull, SIGSEGV, "SIGSEGV", "WriteThroughNull"},
      {&Abort, SIGABRT, "SIGABRT", "Abort"},
      {&Trap, SIGILL, "SIGILL", "Trap"},
  };
  for (const auto& c : cases) {
    // Clearing the folder makes the count of one below refer to this case alone.
    fs::remove_all(dumps_);
    const int status = RunChild(c.body);
    ASSERT_TRUE(WIFSIGNALED(status)) << c.name << " status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal) << c.name;
    const auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u) << c.name;
    const std::string& report = reports[0];
    // For the first case the text sought is "signal: 8 SIGFPE" with its line end, so number and
    // name must both match.
    EXPECT_NE(report.find("signal: " + std::to_string(c.signal) + " " + c.name + "\n"),
              std::string::npos)
        << report;
    const size_t backtrace = report.find("backtrace:\n");
    ASSERT_NE(backtrace, std::string::npos) << report;
    // The search starts at the backtrace heading, so a name earlier in the report does not count.
    // A substring match also accepts a mangled symbol.
    EXPECT_NE(report.find(c.function, backtrace), std::string::npos) << report;
    EXPECT_NE(report.find("\nrip 0x"), std::string::npos) << report;
  }
}

TEST_F(BrakvoTest, ReportCarriesTheIdsMessageAndExtraInformationInAPrivateFolder) {
  RunChild(&DivideByZero);
  const auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  for (const char* line :
       {"app_id: app-1\n", "app_version: 1.3.4.741\n",
        "device_id: 0123456789abcdef0123456789abcdef\n", "append_file: /tmp/extra.log\n",
        "message: Démo crashed\n", "extra_info:\n{\"user\": \"ü\"}\n"}) {
    // The newline in each expected text also proves that the value ends there.
    EXPECT_NE(reports[0].find(line), std::string::npos) << line << "\n" << reports[0];
  }
  struct stat info {};
  ASSERT_EQ(::stat(dumps_.c_str(), &info), 0);
  // The mask strips the file type bits, leaving only the permissions: full access for the owner,
  // none for others.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// The last case combines a memory flag with 0x4, which alone gives "no", so the choice has to test
// the flag and not compare the whole value.
TEST_F(BrakvoTest, DumpTypeWithMemoryContentsAlsoAsksForACoreFile) {
  struct Case {
    uint32_t type;
    const char* core;
  } cases[] = {{0x0, "core_dump: no"},
               {0x4, "core_dump: no"},
               {Brakvo::kMiniDumpWithFullMemory, "core_dump: yes"},
               {Brakvo::kMiniDumpWithPrivateReadWriteMemory | 0x4, "core_dump: yes"}};
  for (const auto& c : cases) {
    fs::remove_all(dumps_);
    RunChild(&DivideByZero, c.type);
    const auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find(c.core), std::string::npos) << c.type << "\n" << reports[0];
  }
}

TEST_F(BrakvoTest, DisarmedProcessDiesWithoutAReport) {
  const int status = RunChild(&DivideByZero, 0, true);
  // Death by signal also shows that InitSDK succeeded, since a failure would have exited with 90.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGFPE);
  EXPECT_TRUE(Reports().empty());
}

}  // namespace
