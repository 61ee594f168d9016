#pragma once
// Stand-in for the Windows named events of the machine-wide namespace ("Global\..."): CreateEventW,
// OpenEventW, SetEvent, ResetEvent, waits and CloseHandle.
//
// An event is a small shared-memory file that every holder keeps locked (shared). It exists exactly
// as long as some live process holds it: the object of a crashed holder counts as gone and is made
// afresh by the next creator, as the system would do when the last handle closes (in place, when
// the file is another account's that this one may write but not remove; a leftover of another
// account that this one can neither remove nor write is set aside, and the event made at one of a
// few alternative paths beside it). Access follows
// the Windows rights: the creating account and the local system (root) get all access; every other
// account gets what the creator granted (waiting, and optionally setting). The folder and the file
// are checked (no links, expected owner and mode) before they are used.
//
// A handle may be used from any thread; Set, Reset and Wait are atomic with respect to each other.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace Platform {

// Windows access rights of an event.
constexpr uint32_t kSynchronize = 0x00100000;
constexpr uint32_t kEventModifyState = 0x0002;
constexpr uint32_t kEventAllAccess = 0x001F0003;
constexpr uint32_t kInfinite = 0xFFFFFFFF;

enum class WaitResult { kSignaled, kStopped, kTimeout, kFailed };

class NamedEvent {
 public:
  // CreateEventW. When a live event of the name exists, it is opened instead, its state unchanged,
  // and *existed is set; opening that way needs all access, as on Windows (kErrorAccessDenied
  // otherwise: the caller then uses Open with fewer rights). `othersAccess` is what every other
  // account may do with a newly made event (kSynchronize, optionally with kEventModifyState).
  // Null on failure, with the last error set.
  static std::shared_ptr<NamedEvent> Create(const std::wstring& name, bool manualReset,
                                            bool initialState, uint32_t othersAccess,
                                            bool* existed = nullptr);
  // OpenEventW: only a live event; null with kErrorFileNotFound when there is none, or
  // kErrorAccessDenied when `desiredAccess` exceeds what this account was granted.
  static std::shared_ptr<NamedEvent> Open(const std::wstring& name, uint32_t desiredAccess);

  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;
  // CloseHandle: the object goes away with its last holder.
  ~NamedEvent();

  // Both need kEventModifyState; false (kErrorAccessDenied) without it.
  bool Set();
  bool Reset();
  // The state, without consuming it: what a probe that may only wait looks at.
  bool IsSignaled() const;
  // Waits until the event is signalled (an auto-reset event is reset by the wait that sees it),
  // `timeoutMs` passes, or `*stop` becomes true after a Wake. A waiter on an auto-reset event
  // without kEventModifyState sees the signal but cannot consume it.
  WaitResult Wait(uint32_t timeoutMs, const std::atomic<bool>* stop = nullptr);
  // Wakes this process's waiters so that they look at their stop flag.
  void Wake();

  uint32_t GrantedAccess() const { return granted_; }
  bool IsManualReset() const;

 private:
  struct Shared;
  NamedEvent() = default;
  // Maps an opened, checked event file and joins its holders; takes over `fd`.
  static std::shared_ptr<NamedEvent> Attach(int fd, const std::string& path, uint32_t granted,
                                            bool writable);
  // Writes a new object's state into the file behind `fd` and attaches to it with all access;
  // takes over `fd`.
  static std::shared_ptr<NamedEvent> Initialize(int fd, const std::string& path, bool manualReset,
                                                bool initialState, bool removeOnFailure);

  int fd_ = -1;
  Shared* shared_ = nullptr;
  uint32_t granted_ = 0;
  std::string path_;
};

// The file that backs an event name (exposed for tests and diagnostics).
std::string NamedEventPath(const std::wstring& name);

}  // namespace Platform
