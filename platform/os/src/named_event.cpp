#include "platform/os/named_event.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/os/last_error.h"
#include "platform/os/platform_root.h"

namespace Platform {

struct NamedEvent::Shared {
  uint32_t magic;
  uint32_t manualReset;
  std::atomic<uint32_t> state;
  // Bumped by every Set and Wake; waiters sleep on it, so no wake-up is lost.
  std::atomic<uint32_t> sequence;
};

namespace {

constexpr size_t kSharedSize = 16;
constexpr uint32_t kMagic = 0x56454e31;  // "VEN1"
constexpr size_t kMaxFileName = 200;
// A waiter that cannot bump the sequence (wait-only access) is woken at least this often.
constexpr uint32_t kWaitSliceMs = 1000;

std::string RootFolder() {
  const std::string root = PlatformRoot();
  return root.empty() ? std::string("/dev/shm/vorlan-global") : root + "/named-objects";
}

std::string EscapeName(const std::wstring& name) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (wchar_t wc : name) {
    uint32_t c = static_cast<uint32_t>(wc);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '_' || c == '-';
    if (plain) {
      out += static_cast<char>(c);
    } else if (c < 0x100) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += "%u";
      for (int shift = 20; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 15];
    }
  }
  if (out.size() > kMaxFileName) {
    // Long names keep a readable head and a digest of the whole name.
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char ch : out) hash = (hash ^ ch) * 1099511628211ull;
    char digest[17];
    std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(hash));
    out = out.substr(0, kMaxFileName - 17) + "#" + digest;
  }
  return out;
}

bool Fail(uint32_t code) {
  SetLastError(code);
  return false;
}

// A folder that other accounts could swap files in (not ours, not root's, writable by others
// without the sticky bit) is not trusted.
bool OpenRoot(const std::string& folder, int* dirFd) {
  std::string parent = folder.substr(0, folder.rfind('/'));
  if (!parent.empty()) ::mkdir(parent.c_str(), 0755);
  if (::mkdir(folder.c_str(), 01777) == 0) ::chmod(folder.c_str(), 01777);
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(ErrorFromErrno(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || (st.st_uid != 0 && st.st_uid != ::geteuid()) ||
      ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX))) {
    ::close(fd);
    return Fail(kErrorAccessDenied);
  }
  *dirFd = fd;
  return true;
}

// Serialises creation, opening and closing of events across processes and threads.
class FolderLock {
 public:
  explicit FolderLock(int dirFd) : fd_(dirFd) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FolderLock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }

 private:
  int fd_;
};

uint32_t ModeFor(uint32_t othersAccess) {
  if (othersAccess & kEventModifyState) return 0666;
  if (othersAccess & kSynchronize) return 0644;
  return 0600;
}

// The rights an existing event's file grants this account, or 0 when the file is not one of ours.
uint32_t CheckFile(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      st.st_size != static_cast<off_t>(kSharedSize))
    return 0;
  mode_t mode = st.st_mode & 07777;
  if (mode != 0600 && mode != 0644 && mode != 0666) return 0;
  uid_t me = ::geteuid();
  if (me == 0 || st.st_uid == me) return kEventAllAccess;
  if (mode == 0666) return kSynchronize | kEventModifyState;
  if (mode == 0644) return kSynchronize;
  return 0;
}

bool IsHeld(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
    return false;
  }
  return true;
}

// Opening never blocks: a FIFO planted at an event's name would otherwise hang the opener.
constexpr int kOpenFlags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// Another account may leave a file at an event's name in the shared folder that this account can
// neither remove (sticky folder) nor rewrite. Nothing holds it, so no event exists, and on Windows
// an ordinary account could not have made a global object at all: such a name is set aside and
// the event lives at the next of a few alternative paths ("~" never occurs in an escaped name).
constexpr int kSlots = 8;

std::string SlotPath(const std::string& base, int slot) {
  return slot == 0 ? base : base + "~" + std::to_string(slot);
}

enum class SlotState { kAbsent, kLive, kReusable, kSetAside, kFailed };

struct Probe {
  SlotState state;
  int fd = -1;         // kLive and kReusable: open on the file
  uint32_t error = 0;  // kFailed
};

bool OwnedByAnotherAccount(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && ::geteuid() != 0 && st.st_uid != ::geteuid();
}

// What a slot holds; a leftover without a live holder is removed when this account may.
Probe ProbeSlot(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | kOpenFlags);
  const bool writable = fd >= 0;
  if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | kOpenFlags);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) return {SlotState::kAbsent};
    // A link, a folder or a file this account may not read: refused when it is this account's
    // own, set aside when another's.
    if (OwnedByAnotherAccount(path)) return {SlotState::kSetAside};
    return {SlotState::kFailed, -1, ErrorFromErrno(error)};
  }
  if (IsHeld(fd)) return {SlotState::kLive, fd};
  // Left behind by holders that are all gone.
  if (::unlink(path.c_str()) == 0) {
    ::close(fd);
    return {SlotState::kAbsent};
  }
  const int error = errno;
  // Another account's leftover in the shared folder cannot be removed, yet its object is gone
  // as surely: one this account may write is made afresh in place, any other is set aside.
  if (error == EPERM || error == EACCES) {
    if (writable && CheckFile(fd) != 0) return {SlotState::kReusable, fd};
    ::close(fd);
    return {SlotState::kSetAside};
  }
  ::close(fd);
  return {SlotState::kFailed, -1, ErrorFromErrno(error)};
}

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
  return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

}  // namespace

std::string NamedEventPath(const std::wstring& name) {
  return RootFolder() + "/" + EscapeName(name);
}

std::shared_ptr<NamedEvent> NamedEvent::Create(const std::wstring& name, bool manualReset,
                                               bool initialState, uint32_t othersAccess,
                                               bool* existed) {
  static_assert(sizeof(Shared) == kSharedSize, "the file layout is fixed");
  if (existed) *existed = false;
  if (name.empty()) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  int dirFd = -1;
  if (!OpenRoot(RootFolder(), &dirFd)) return nullptr;
  FolderLock lock(dirFd);
  const std::string base = NamedEventPath(name);

  // A live event may sit in any slot (an earlier creator set slot 0 aside), so every slot is
  // looked at before a new object is made in the first usable one.
  int target = -1;
  int reuseFd = -1;
  for (int slot = 0; slot < kSlots; ++slot) {
    const std::string path = SlotPath(base, slot);
    Probe probe = ProbeSlot(path);
    switch (probe.state) {
      case SlotState::kLive: {
        if (reuseFd >= 0) ::close(reuseFd);
        uint32_t granted = CheckFile(probe.fd);
        if (granted != kEventAllAccess) {
          ::close(probe.fd);
          SetLastError(kErrorAccessDenied);
          return nullptr;
        }
        auto event = Attach(probe.fd, path, granted, true);
        if (event) {
          if (existed) *existed = true;
          SetLastError(kErrorAlreadyExists);
        }
        return event;
      }
      case SlotState::kAbsent:
        if (target < 0) target = slot;
        break;
      case SlotState::kReusable:
        if (target < 0) {
          target = slot;
          reuseFd = probe.fd;
        } else {
          ::close(probe.fd);
        }
        break;
      case SlotState::kSetAside:
        break;
      case SlotState::kFailed:
        if (reuseFd >= 0) ::close(reuseFd);
        SetLastError(probe.error);
        return nullptr;
    }
  }
  if (target < 0) {
    SetLastError(kErrorAccessDenied);
    return nullptr;
  }
  const std::string path = SlotPath(base, target);
  if (reuseFd >= 0) return Initialize(reuseFd, path, manualReset, initialState, false);

  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    SetLastError(ErrorFromErrno(errno));
    return nullptr;
  }
  if (::fchmod(fd, ModeFor(othersAccess)) != 0 || ::ftruncate(fd, sizeof(Shared)) != 0) {
    SetLastError(ErrorFromErrno(errno));
    ::unlink(path.c_str());
    ::close(fd);
    return nullptr;
  }
  return Initialize(fd, path, manualReset, initialState, true);
}

std::shared_ptr<NamedEvent> NamedEvent::Initialize(int fd, const std::string& path,
                                                   bool manualReset, bool initialState,
                                                   bool removeOnFailure) {
  auto* shared = static_cast<Shared*>(
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  if (shared == MAP_FAILED) {
    SetLastError(ErrorFromErrno(errno));
    if (removeOnFailure) ::unlink(path.c_str());
    ::close(fd);
    return nullptr;
  }
  shared->manualReset = manualReset ? 1 : 0;
  shared->state.store(initialState ? 1 : 0);
  shared->sequence.store(0);
  shared->magic = kMagic;
  ::munmap(shared, sizeof(Shared));
  auto event = Attach(fd, path, kEventAllAccess, true);
  if (event) SetLastError(kErrorSuccess);
  return event;
}

std::shared_ptr<NamedEvent> NamedEvent::Open(const std::wstring& name, uint32_t desiredAccess) {
  int dirFd = -1;
  if (!OpenRoot(RootFolder(), &dirFd)) return nullptr;
  FolderLock lock(dirFd);
  const std::string base = NamedEventPath(name);
  bool modify = (desiredAccess & (kEventModifyState | (kEventAllAccess & ~kSynchronize))) != 0;
  uint32_t error = kErrorFileNotFound;
  for (int slot = 0; slot < kSlots; ++slot) {
    const std::string path = SlotPath(base, slot);
    int fd = ::open(path.c_str(), (modify ? O_RDWR : O_RDONLY) | kOpenFlags);
    if (fd < 0) {
      // The first failure other than a missing file is what a miss reports.
      if (errno != ENOENT && error == kErrorFileNotFound) error = ErrorFromErrno(errno);
      continue;
    }
    if (!IsHeld(fd)) {
      ::close(fd);
      continue;
    }
    uint32_t granted = CheckFile(fd);
    if (granted == 0 || (desiredAccess & ~granted) != 0) {
      ::close(fd);
      SetLastError(kErrorAccessDenied);
      return nullptr;
    }
    auto event = Attach(fd, path, modify ? (desiredAccess | kSynchronize) & granted : kSynchronize,
                        modify);
    if (event) SetLastError(kErrorSuccess);
    return event;
  }
  SetLastError(error);
  return nullptr;
}

std::shared_ptr<NamedEvent> NamedEvent::Attach(int fd, const std::string& path, uint32_t granted,
                                               bool writable) {
  int prot = PROT_READ | (writable ? PROT_WRITE : 0);
  auto* shared = static_cast<Shared*>(::mmap(nullptr, sizeof(Shared), prot, MAP_SHARED, fd, 0));
  if (shared == MAP_FAILED || shared->magic != kMagic) {
    if (shared != MAP_FAILED) ::munmap(shared, sizeof(Shared));
    ::close(fd);
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  ::flock(fd, LOCK_SH);
  std::shared_ptr<NamedEvent> event(new NamedEvent());
  event->fd_ = fd;
  event->shared_ = shared;
  event->granted_ = granted;
  event->path_ = path;
  return event;
}

NamedEvent::~NamedEvent() {
  if (shared_) ::munmap(shared_, sizeof(Shared));
  if (fd_ < 0) return;
  int dirFd = -1;
  if (OpenRoot(RootFolder(), &dirFd)) {
    FolderLock lock(dirFd);
    // The last holder removes the file; anyone still holding it keeps the lock shared.
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) ::unlink(path_.c_str());
    ::close(fd_);
  } else {
    ::close(fd_);
  }
}

bool NamedEvent::Set() {
  if (!(granted_ & kEventModifyState)) return Fail(kErrorAccessDenied);
  shared_->state.store(1);
  shared_->sequence.fetch_add(1);
  Futex(&shared_->sequence, FUTEX_WAKE, INT_MAX, nullptr);
  return true;
}

bool NamedEvent::Reset() {
  if (!(granted_ & kEventModifyState)) return Fail(kErrorAccessDenied);
  shared_->state.store(0);
  return true;
}

bool NamedEvent::IsSignaled() const { return shared_->state.load() != 0; }

bool NamedEvent::IsManualReset() const { return shared_->manualReset != 0; }

void NamedEvent::Wake() {
  if (granted_ & kEventModifyState) shared_->sequence.fetch_add(1);
  Futex(&shared_->sequence, FUTEX_WAKE, INT_MAX, nullptr);
}

WaitResult NamedEvent::Wait(uint32_t timeoutMs, const std::atomic<bool>* stop) {
  using Clock = std::chrono::steady_clock;
  const bool forever = timeoutMs == kInfinite;
  const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
  const bool canConsume = (granted_ & kEventModifyState) != 0;
  for (;;) {
    if (stop && stop->load()) return WaitResult::kStopped;
    uint32_t seen = shared_->sequence.load();
    if (IsManualReset() || !canConsume) {
      if (shared_->state.load() != 0) return WaitResult::kSignaled;
    } else {
      uint32_t one = 1;
      if (shared_->state.compare_exchange_strong(one, 0)) return WaitResult::kSignaled;
    }
    if (stop && stop->load()) return WaitResult::kStopped;
    uint32_t sliceMs = kWaitSliceMs;
    if (!forever) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return WaitResult::kTimeout;
      if (left.count() < sliceMs) sliceMs = static_cast<uint32_t>(left.count());
    }
    timespec slice{static_cast<time_t>(sliceMs / 1000),
                   static_cast<long>(sliceMs % 1000) * 1000000L};
    long rc = Futex(&shared_->sequence, FUTEX_WAIT, seen, &slice);
    if (rc != 0 && errno != EAGAIN && errno != EINTR && errno != ETIMEDOUT) {
      SetLastError(ErrorFromErrno(errno));
      return WaitResult::kFailed;
    }
  }
}

}  // namespace Platform
