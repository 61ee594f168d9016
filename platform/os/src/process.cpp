/*
 * Serves process, token and account queries from /proc and the user database. Snapshot turns the
 * numeric folders of /proc into entries, and NtQuerySystemInformation packs them as a chain of
 * records into the caller's buffer. Process and token handles come from RegisterHandle and are
 * resolved with HandleAs; the current process is a constant pseudo handle that PidOf recognises
 * before any lookup. Apart from NtQuerySystemInformation, which returns a status, failing calls
 * leave their reason in SetLastError.
 */
#include "platform/os/process.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <string>
#include <vector>

#include "platform/os/handle_object.h"
#include "platform/os/last_error.h"
#include "platform/os/platform_root.h"
#include "platform/os/text.h"
#include "platform/os/token_object.h"

namespace Platform {
namespace {

// Holds just the number, not the process: it may end while the handle is open, and queries look it
// up in /proc again.
struct ProcessObject : HandleObject {
  uint32_t pid = 0;
};

// The pseudo handle GetCurrentProcess returns on Windows.
HANDLE CurrentProcessPseudoHandle() { return reinterpret_cast<HANDLE>(~uintptr_t{0}); }

struct Entry {
  uint32_t pid = 0;
  uint32_t ppid = 0;
  uint32_t session = 0xFFFFFFFF;
  std::wstring name;
};

bool ReadLink(const std::string& path, std::string* target) {
  std::vector<char> buffer(4096);
  const ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size() - 1);
  // QueryFullProcessImageNameW reads errno after a failure here, so no call that changes it
  // belongs on this path.
  if (n <= 0) return false;
  *target = std::string(buffer.data(), static_cast<size_t>(n));
  // An executable replaced while it runs (an update) still names the running image.
  const std::string deleted = " (deleted)";
  // "/usr/bin/app (deleted)" becomes "/usr/bin/app". The strict size test leaves at least one
  // character.
  if (target->size() > deleted.size() &&
      target->compare(target->size() - deleted.size(), deleted.size(), deleted) == 0) {
    target->resize(target->size() - deleted.size());
  }
  return true;
}

bool ReadSessionId(uint32_t pid, uint32_t* session) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/sessionid");
  unsigned long long value = 0;
  // The kernel prints 4294967295 for a process without a session, which counts as a failure here.
  // *session is then left untouched.
  if (!(in >> value) || value >= 0xFFFFFFFFull) return false;
  *session = static_cast<uint32_t>(value);
  return true;
}

// False means that the process has gone or its line cannot be parsed. An unreadable exe link or
// session is no failure.
bool ReadEntry(uint32_t pid, Entry* entry) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so cut at the last ')'.
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  std::string comm = stat.substr(open + 1, close - open - 1);
  char state = 0;
  unsigned long ppid = 0;
  // For "42 (a) b) S 1 ..." comm is "a) b", and the text after the last parenthesis gives state S
  // and parent 1.
  if (std::sscanf(stat.c_str() + close + 1, " %c %lu", &state, &ppid) != 2) return false;
  entry->pid = pid;
  entry->ppid = static_cast<uint32_t>(ppid);
  std::string exe;
  // The kernel cuts comm to 15 characters, so the file name behind the exe link is preferred.
  // Kernel threads and processes whose link may not be read keep comm.
  if (ReadLink("/proc/" + std::to_string(pid) + "/exe", &exe)) {
    comm = exe.substr(exe.rfind('/') + 1);
  }
  entry->name = FromUtf8(comm);
  if (!ReadSessionId(pid, &entry->session)) entry->session = 0xFFFFFFFF;
  return true;
}

std::vector<Entry> Snapshot() {
  std::vector<Entry> entries;
  DIR* d = opendir("/proc");
  if (d == nullptr) return entries;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    Entry entry;
    // A process that ends between readdir and this read is simply left out.
    if (ReadEntry(static_cast<uint32_t>(std::stoul(name)), &entry)) entries.push_back(entry);
  }
  closedir(d);
  return entries;
}

// Rounds up to the alignment, which is a power of two: with 8, a size of 41 becomes (41 + 7) & ~7
// = 48.
size_t Align(size_t n) { return (n + alignof(SystemProcessInformation) - 1) & ~(alignof(SystemProcessInformation) - 1); }

// The name and its terminator lie right behind the record, and the rounding keeps the next record
// aligned. The total and the steps in NtQuerySystemInformation both rest on this size and must
// agree.
size_t RecordSize(const Entry& e) {
  return Align(sizeof(SystemProcessInformation) + (e.name.size() + 1) * sizeof(wchar_t));
}

// 0 means "no process handle"; OpenProcess refuses that number, so it cannot be mistaken for an
// opened process.
uint32_t PidOf(HANDLE process) {
  if (process == CurrentProcessPseudoHandle()) return static_cast<uint32_t>(getpid());
  auto* object = HandleAs<ProcessObject>(process);
  return object ? object->pid : 0;
}

std::string HostName() {
  char name[256] = {};
  // The last byte stays zero even if the name fills the rest of the buffer.
  if (gethostname(name, sizeof name - 1) != 0) return "WORKGROUP";
  std::string host = name;
  const size_t dot = host.find('.');
  return dot == std::string::npos ? host : host.substr(0, dot);
}

// The room is counted in characters and includes the terminator: "root" needs 5. Nothing is
// written when it does not fit.
bool CopyOutText(const std::wstring& text, wchar_t* buffer, uint32_t room) {
  if (buffer == nullptr || text.size() + 1 > room) return false;
  std::wmemcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

// A null buffer asks for the size. The processes are listed anew on each call, so the size can
// grow before the next one and callers must be ready to repeat.
int32_t NtQuerySystemInformation(uint32_t infoClass, void* buffer, uint32_t length,
                                 uint32_t* returnLength) {
  if (infoClass != kSystemProcessInformationClass) return kStatusInvalidInfoClass;
  const std::vector<Entry> entries = Snapshot();
  size_t needed = 0;
  for (const auto& e : entries) needed += RecordSize(e);
  if (returnLength) *returnLength = static_cast<uint32_t>(needed);
  if (buffer == nullptr || needed > length) return kStatusInfoLengthMismatch;
  auto* base = static_cast<char*>(buffer);
  size_t offset = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    // The record is built in place, so the buffer must be aligned for it. The name pointers lead
    // into the same buffer and do not survive copying it elsewhere.
    auto* record = new (base + offset) SystemProcessInformation();
    auto* name = reinterpret_cast<wchar_t*>(base + offset + sizeof(SystemProcessInformation));
    std::wmemcpy(name, e.name.c_str(), e.name.size() + 1);
    record->imageName.buffer = name;
    // Lengths are in bytes: with the 4-byte wchar_t of Linux, "init" has length 16 and
    // maximumLength 20.
    record->imageName.length = static_cast<uint16_t>(e.name.size() * sizeof(wchar_t));
    record->imageName.maximumLength = static_cast<uint16_t>((e.name.size() + 1) * sizeof(wchar_t));
    record->uniqueProcessId = e.pid;
    record->inheritedFromUniqueProcessId = e.ppid;
    record->sessionId = e.session;
    // The offset counts from this record to the next; 0 ends the chain.
    record->nextEntryOffset = i + 1 < entries.size() ? static_cast<uint32_t>(RecordSize(e)) : 0;
    offset += RecordSize(e);
  }
  return kStatusSuccess;
}

HANDLE OpenProcess(uint32_t /*access*/, bool /*inherit*/, uint32_t processId) {
  if (processId == 0 || access(("/proc/" + std::to_string(processId)).c_str(), F_OK) != 0) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  auto* object = new ProcessObject;
  object->pid = processId;
  return RegisterHandle(object);
}

// *size is the room with terminator on entry and the length without it on success. A buffer that
// is too small leaves it unchanged.
bool QueryFullProcessImageNameW(HANDLE process, uint32_t /*flags*/, wchar_t* path,
                                uint32_t* size) {
  const uint32_t pid = PidOf(process);
  if (pid == 0 || size == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  std::string target;
  if (!ReadLink("/proc/" + std::to_string(pid) + "/exe", &target)) {
    // ENOENT means that the process has gone or has no image; other errors are reported as denied
    // access.
    SetLastError(errno == ENOENT ? kErrorInvalidParameter : kErrorAccessDenied);
    return false;
  }
  const std::wstring wide = FromUtf8(target);
  if (!CopyOutText(wide, path, *size)) {
    SetLastError(kErrorInsufficientBuffer);
    return false;
  }
  *size = static_cast<uint32_t>(wide.size());
  return true;
}

bool ProcessIdToSessionId(uint32_t processId, uint32_t* sessionId) {
  if (sessionId == nullptr || !ReadSessionId(processId, sessionId)) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  return true;
}

HANDLE GetCurrentProcess() { return CurrentProcessPseudoHandle(); }

bool OpenProcessToken(HANDLE process, uint32_t /*access*/, HANDLE* token) {
  if (token == nullptr || PidOf(process) != static_cast<uint32_t>(getpid())) {
    // Only this process's own token is known without credentials of other users.
    SetLastError(kErrorAccessDenied);
    return false;
  }
  // The ids are taken at this moment, so a later change of the effective user does not show in the
  // token.
  auto* object = new TokenObject;
  object->uid = static_cast<uint32_t>(geteuid());
  object->gid = static_cast<uint32_t>(getegid());
  *token = RegisterHandle(object);
  return true;
}

bool GetTokenInformation(HANDLE token, uint32_t infoClass, void* buffer, uint32_t length,
                         uint32_t* returnLength) {
  auto* object = HandleAs<TokenObject>(token);
  if (object == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  if (infoClass != kTokenUserClass) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  // The Sid is placed right behind the TokenUser, whose pointer leads to it, so the answer is
  // valid only while the caller's buffer stays in place.
  const uint32_t needed = sizeof(TokenUser) + sizeof(Sid);
  if (returnLength) *returnLength = needed;
  if (buffer == nullptr || length < needed) {
    SetLastError(kErrorInsufficientBuffer);
    return false;
  }
  auto* user = new (buffer) TokenUser();
  user->sid = new (static_cast<char*>(buffer) + sizeof(TokenUser)) Sid();
  user->sid->uid = object->uid;
  return true;
}

// Uid 0 is presented as SYSTEM without a lookup; other users get their account name and the host
// name as domain. On success both lengths exclude the terminator, on a short buffer they are the
// sizes needed with it.
bool LookupAccountSidW(const wchar_t* system, const Sid* sid, wchar_t* name, uint32_t* nameLength,
                       wchar_t* domain, uint32_t* domainLength, int* use) {
  if (system != nullptr || sid == nullptr || nameLength == nullptr || domainLength == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  const bool system_account = sid->uid == 0;
  const std::string account = system_account ? std::string("SYSTEM") : UserNameOf(sid->uid);
  if (account.empty()) {
    SetLastError(kErrorNoneMapped);
    return false;
  }
  const std::wstring wideName = FromUtf8(account);
  const std::wstring wideDomain = FromUtf8(system_account ? std::string("NT AUTHORITY") : HostName());
  // The name may already be written when the domain turns out not to fit, so the buffers count
  // only on success.
  if (!CopyOutText(wideName, name, *nameLength) || !CopyOutText(wideDomain, domain, *domainLength)) {
    *nameLength = static_cast<uint32_t>(wideName.size() + 1);
    *domainLength = static_cast<uint32_t>(wideDomain.size() + 1);
    SetLastError(kErrorInsufficientBuffer);
    return false;
  }
  *nameLength = static_cast<uint32_t>(wideName.size());
  *domainLength = static_cast<uint32_t>(wideDomain.size());
  if (use) *use = system_account ? 5 : 1;  // SidTypeWellKnownGroup / SidTypeUser
  return true;
}

}  // namespace Platform
