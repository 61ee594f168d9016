/*
 * Writes a text report when a fatal signal arrives and then lets the process die by it. The work
 * is split in two: InitSDK converts the texts, prepares the folder and allocates the signal stack
 * in advance, and OnSignal later reads the prepared globals and writes them out through Writer,
 * which needs no heap. The handler cannot take a lock, so atomics connect the two sides, and
 * g_isArmed stays false while the plain character arrays change. The dump type and the extra
 * information can be replaced at any time, armed or not. UnInitSDK puts the earlier signal
 * handlers back.
 */
#include "Brakvo/brakvo.h"

#define UNW_LOCAL_ONLY
#include <errno.h>
#include <fcntl.h>
#include <libunwind.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/os/text.h"

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
// Has to hold the path, the Writer buffer, the libunwind context and cursor and whatever the crash
// callback uses, all at the same time.
constexpr size_t kAltStackSize = 256 * 1024;
constexpr int kMaxFrames = 64;

// Everything the handler reads is prepared here beforehand, as plain UTF-8 bytes.
struct Armed {
  char dumpDir[4096];
  // A UTF-16 unit becomes at most 3 bytes of UTF-8, so 64 units need 192 bytes and the 260 of
  // appendFile need 780; both fit with their terminator.
  char appId[256];
  char appVersion[256];
  char deviceId[256];
  char appendFile[1100];
};

Armed g_armed;
std::atomic<bool> g_isArmed{false};
std::atomic<CrashCallback> g_callback{nullptr};
std::atomic<uint32_t> g_dumpType{Brakvo::kMiniDumpNormal};
// Each text stays allocated for the life of the process: the handler may be reading an old one.
std::atomic<const std::string*> g_extraInfo{nullptr};
// Set by the first signal and not cleared again, as the handler ends with the death of the
// process.
std::atomic<bool> g_inHandler{false};
// What was installed before InitSDK, in the order of kSignals.
struct sigaction g_previous[kSignalCount];
std::mutex g_armMutex;  // InitSDK and UnInitSDK, never the handler
void* g_altStack = nullptr;
bool g_installed = false;  // guarded by g_armMutex

// --- async-signal-safe text output ------------------------------------------------------------

class Writer {
 public:
  // The descriptor is borrowed: OnSignal opens and closes it.
  explicit Writer(int fd) : fd_(fd) {}
  ~Writer() { Flush(); }
  Writer& Text(const char* text) {
    while (*text) Put(*text++);
    return *this;
  }
  Writer& Bytes(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) Put(data[i]);
    return *this;
  }
  Writer& Decimal(unsigned long value) {
    // A 64-bit value has at most 20 digits. They come out lowest first, so 307 is stored as 7, 0,
    // 3 and printed backwards; the do loop makes 0 print as one digit.
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value);
    while (n) Put(digits[--n]);
    return *this;
  }
  Writer& Hex(unsigned long value) {
    Text("0x");
    // Goes from the top four bits down and keeps leading zeros, so 0x2a prints as
    // 0x000000000000002a.
    for (int shift = 60; shift >= 0; shift -= 4) Put("0123456789abcdef"[(value >> shift) & 0xF]);
    return *this;
  }
  // A wide text as UTF-8.
  Writer& Wide(const wchar_t* text) {
    for (; *text; ++text) {
      // Each wchar_t is taken as a whole code point: U+20AC falls in the three-byte range and
      // gives E2 82 AC. Values from 0x110000 up write nothing.
      const auto c = static_cast<uint32_t>(*text);
      if (c < 0x80) {
        Put(static_cast<char>(c));
      } else if (c < 0x800) {
        Put(static_cast<char>(0xC0 | (c >> 6)));
        Put(static_cast<char>(0x80 | (c & 0x3F)));
      } else if (c < 0x10000) {
        Put(static_cast<char>(0xE0 | (c >> 12)));
        Put(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        Put(static_cast<char>(0x80 | (c & 0x3F)));
      } else if (c < 0x110000) {
        Put(static_cast<char>(0xF0 | (c >> 18)));
        Put(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        Put(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        Put(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    return *this;
  }
  void Flush() {
    // write may take only part of the data, so done moves on by what was accepted. An interrupted
    // call is repeated; any other failure drops the rest, so that a full disk cannot hold up the
    // dying process.
    for (size_t done = 0; done < used_;) {
      const ssize_t n = ::write(fd_, buffer_ + done, used_ - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    used_ = 0;
  }

 private:
  void Put(char c) {
    // Flush empties the buffer even when writing fails, so the index below stays in range.
    if (used_ == sizeof(buffer_)) Flush();
    buffer_[used_++] = c;
  }
  int fd_;
  char buffer_[1024];
  size_t used_ = 0;
};

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "?";
  }
}

// "<dir>/crash-<seconds>-<pid>.txt"; no formatting library in a signal handler.
void ReportPath(char* path, size_t size) {
  // Both helpers stop one byte short of size, which leaves room for the terminator. The longest
  // path is 4095 bytes of folder, 7 for "/crash-", 20 digits, a hyphen, 20 digits and 4 for
  // ".txt", 4147 in all, within the caller's 4200.
  size_t n = 0;
  auto append = [&](const char* text) {
    while (*text && n + 1 < size) path[n++] = *text++;
  };
  auto number = [&](unsigned long value) {
    char digits[24];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value);
    while (count && n + 1 < size) path[n++] = digits[--count];
  };
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  append(g_armed.dumpDir);
  append("/crash-");
  number(static_cast<unsigned long>(now.tv_sec));
  append("-");
  number(static_cast<unsigned long>(::getpid()));
  append(".txt");
  path[n] = '\0';
}

// Takes the values from the context saved at the signal; the live registers already belong to the
// handler.
void WriteRegisters(Writer& out, const ucontext_t* context) {
#if defined(__x86_64__)
  static const struct {
    const char* name;
    int index;
  } kRegisters[] = {{"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP}, {"rax", REG_RAX},
                    {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI},
                    {"rdi", REG_RDI}, {"r8", REG_R8},   {"r9", REG_R9},   {"r10", REG_R10},
                    {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14},
                    {"r15", REG_R15}, {"eflags", REG_EFL}};
  for (const auto& reg : kRegisters) {
    out.Text(reg.name).Text(" ").Hex(static_cast<unsigned long>(context->uc_mcontext.gregs[reg.index]))
        .Text("\n");
  }
#else
  (void)context;
  out.Text("(not recorded on this architecture)\n");
#endif
}

void WriteBacktrace(Writer& out) {
  unw_context_t context;
  unw_cursor_t cursor;
  if (unw_getcontext(&context) != 0 || unw_init_local(&cursor, &context) != 0) {
    out.Text("(no backtrace)\n");
    return;
  }
  // Stepping before printing leaves out this function's own frame. The handler's frames come first
  // and the interrupted code after them. unw_step gives 0 at the outermost frame and a negative
  // value on error, and the frame limit ends the walk on deep recursion.
  for (int frame = 0; frame < kMaxFrames && unw_step(&cursor) > 0; ++frame) {
    unw_word_t ip = 0, offset = 0;
    unw_get_reg(&cursor, UNW_REG_IP, &ip);
    char name[512];
    out.Text("#").Decimal(static_cast<unsigned long>(frame)).Text(" ").Hex(ip).Text(" ");
    // Names are printed as the symbol tables hold them, so C++ names stay mangled; offset is the
    // distance from the start of the function.
    if (unw_get_proc_name(&cursor, name, sizeof(name), &offset) == 0) {
      name[sizeof(name) - 1] = '\0';
      out.Text(name).Text("+").Hex(offset);
    } else {
      out.Text("??");
    }
    out.Text("\n");
  }
}

void OnSignal(int sig, siginfo_t* info, void* rawContext) {
  // A fault while writing the report ends the process by the original signal.
  if (g_inHandler.exchange(true)) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  const int savedErrno = errno;
  const uint32_t dumpType = g_dumpType.load();
  // Either flag is enough: 0x200 asks for a core file, 0x0 does not.
  const bool core = (dumpType & (Brakvo::kMiniDumpWithFullMemory |
                                 Brakvo::kMiniDumpWithPrivateReadWriteMemory)) != 0;
  char path[4200];
  ReportPath(path, sizeof(path));
  // O_EXCL and O_NOFOLLOW refuse a name that already exists, so an earlier report is not
  // overwritten. When not armed, or when opening fails, fd is negative: the report is skipped, but
  // the process still ends below.
  const int fd = !g_isArmed ? -1 : ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    Writer out(fd);
    out.Text("signal: ").Decimal(static_cast<unsigned long>(sig)).Text(" ").Text(SignalName(sig))
        .Text("\ncode: ").Decimal(static_cast<unsigned long>(info ? info->si_code : 0))
        .Text("\naddress: ").Hex(reinterpret_cast<unsigned long>(info ? info->si_addr : nullptr))
        .Text("\npid: ").Decimal(static_cast<unsigned long>(::getpid()))
        .Text("\napp_id: ").Text(g_armed.appId)
        .Text("\napp_version: ").Text(g_armed.appVersion)
        .Text("\ndevice_id: ").Text(g_armed.deviceId)
        .Text("\nappend_file: ").Text(g_armed.appendFile)
        .Text("\ndump_type: ").Hex(dumpType)
        .Text("\ncore_dump: ").Text(core ? "yes" : "no")
        .Text("\nmessage: ");
    // Hands the lines so far to the kernel, so they are in the file even if the callback crashes.
    out.Flush();
    // Written separately: the callback is the one piece of foreign code in here.
    if (CrashCallback callback = g_callback.load()) {
      // A null message leaves the line empty.
      if (const wchar_t* message = callback()) out.Wide(message);
    }
    out.Text("\nregisters:\n");
    WriteRegisters(out, static_cast<const ucontext_t*>(rawContext));
    out.Text("backtrace:\n");
    // Flushed for the same reason: unwinding a damaged stack can fault.
    out.Flush();
    WriteBacktrace(out);
    out.Text("extra_info:\n");
    if (const std::string* extra = g_extraInfo.load()) out.Bytes(extra->data(), extra->size());
    out.Text("\nend\n");
    // Empties the buffer before the descriptor is closed, so the destructor has nothing left to
    // write.
    out.Flush();
    ::fsync(fd);
    ::close(fd);
  }
  rlimit limit{};
  // Without a memory type both limits become 0. With one, the soft limit is raised to the hard
  // limit, the most an unprivileged process may set, so a hard limit of 0 still allows no core
  // file.
  limit.rlim_cur = limit.rlim_max = core ? RLIM_INFINITY : 0;
  if (core) {
    ::getrlimit(RLIMIT_CORE, &limit);
    limit.rlim_cur = limit.rlim_max;
  }
  ::setrlimit(RLIMIT_CORE, &limit);
  // The default action ends the process by this signal: at once for a raised one, when the
  // faulting instruction runs again for the others.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  // A signal is blocked while its own handler runs, so the raised one stays pending and takes
  // effect on return from here.
  errno = savedErrno;
}

// UTF-16 field (zero-terminated within its size) to UTF-8, control characters replaced: they
// would let a field forge report lines.
template <size_t N, size_t M>
void CopyField(const char16_t (&field)[N], char (&out)[M]) {
  // Allocates, so this may run only while arming, not in the handler.
  std::wstring text;
  for (size_t i = 0; i < N && field[i]; ++i) {
    uint32_t c = field[i];
    // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600. The check on i + 1 keeps a pair from reaching past the field.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < N && field[i + 1] >= 0xDC00 && field[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (field[++i] - 0xDC00);
    text.push_back(static_cast<wchar_t>(c));
  }
  const std::string utf8 = Platform::ToUtf8(text);
  size_t n = 0;
  for (char c : utf8) {
    if (n + 1 >= M) break;
    // Bytes of multi-byte characters are 0x80 or higher and pass unchanged; a newline becomes a
    // question mark.
    out[n++] = static_cast<unsigned char>(c) < 0x20 ? '?' : c;
  }
  out[n] = '\0';
}

}  // namespace

bool InitSDK(const wchar_t* dumpDir, CrashInfo info, CrashCallback callback) {
  std::lock_guard<std::mutex> lock(g_armMutex);
  const std::string dir = Platform::ToUtf8(dumpDir ? dumpDir : L"");
  // The folder needs room for its terminator, so 4095 bytes is the limit. Up to here nothing has
  // changed, so a refusal leaves an earlier arming in force.
  if (dir.empty() || dir.size() >= sizeof(g_armed.dumpDir)) return false;
  std::error_code error;
  namespace fs = std::filesystem;
  // Only a folder created here gets its permissions set; an existing one keeps its own.
  if (!fs::is_directory(dir, error)) {
    fs::create_directories(dir, error);
    if (error) return false;
    ::chmod(dir.c_str(), 0700);
  }
  // While the values change, a crash writes no report rather than a torn one.
  g_isArmed = false;
  std::memcpy(g_armed.dumpDir, dir.c_str(), dir.size() + 1);
  CopyField(info.appId, g_armed.appId);
  CopyField(info.appVersion, g_armed.appVersion);
  CopyField(info.deviceId, g_armed.deviceId);
  CopyField(info.appendFile, g_armed.appendFile);
  g_callback = callback;

  // Allocated once and kept when arming again, since the kernel still holds its address.
  if (!g_altStack) {
    g_altStack = ::operator new(kAltStackSize);
    stack_t stack{};
    stack.ss_sp = g_altStack;
    stack.ss_size = kAltStackSize;
    ::sigaltstack(&stack, nullptr);
  }
  // Skipped when arming again: a second sigaction would save OnSignal itself in g_previous, and
  // UnInitSDK would then restore that instead of the earlier handler.
  if (!g_installed) {
    struct sigaction action{};
    action.sa_sigaction = &OnSignal;
    // SA_SIGINFO supplies the fault address and the registers; SA_ONSTACK lets the handler run
    // when the normal stack is used up.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kSignalCount; ++i) {
      if (::sigaction(kSignals[i], &action, &g_previous[i]) != 0) return false;
    }
    g_installed = true;
  }
  // Set last, when every field the report reads is in place.
  g_isArmed = true;
  return true;
}

void UnInitSDK() {
  std::lock_guard<std::mutex> lock(g_armMutex);
  // Disarmed before the handlers are taken out, so a signal arriving in between ends the process
  // without a report.
  if (!g_isArmed.exchange(false)) return;
  for (size_t i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
  // Makes the next InitSDK save the handlers in place at that time.
  g_installed = false;
  g_callback = nullptr;
  // The signal stack belongs to the thread that armed; it is given back when that thread disarms
  // (on another thread it stays, since it may still be that thread's stack).
  stack_t current{};
  if (g_altStack && ::sigaltstack(nullptr, &current) == 0 && current.ss_sp == g_altStack &&
      !(current.ss_flags & SS_ONSTACK)) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    // The memory is freed only once the kernel has stopped using it as a signal stack.
    if (::sigaltstack(&off, nullptr) == 0) {
      ::operator delete(g_altStack);
      g_altStack = nullptr;
    }
  }
}

void SetDumpType(uint32_t type) { g_dumpType = type; }

void SetExtraInfo(const std::wstring& json) {
  // The string is complete before its pointer is stored, so the handler sees either the old text
  // or the new one, not a mixture.
  g_extraInfo = new std::string(Platform::ToUtf8(json));
}
