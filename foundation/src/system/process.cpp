/*
 * Answers questions about processes from a snapshot of the system's process table.
 * ForEachProcessEntry takes the snapshot and hands its entries to a visitor; Find and GetParentId
 * are such visitors. The default constructor describes the calling process without a walk and
 * leaves the parent to GetParentId. Path and parent are looked up on request and kept in impl_, so
 * GetPath and GetParentId may write to it.
 */
#include "foundation/system/process.h"

#include <atomic>
#include <vector>

#include "foundation/string/string_convert.h"
#include "foundation/system/handle_guard.h"
#include "impl/process_impl.h"
#include "platform/os/environment.h"

namespace Vorlan {
namespace {

// Size of the first buffer of a walk; grows to what the last query asked for.
std::atomic<uint32_t> g_listSize{204800};

// The length counts bytes, not characters: with two-byte wchar_t, 22 bytes make 11 characters. An
// entry without a name buffer gives an empty name.
std::string ImageName(const _SYSTEM_PROCESS_INFORMATION* entry) {
  if (entry->imageName.buffer == nullptr) return std::string();
  return WideToUtf8(std::wstring(entry->imageName.buffer, entry->imageName.length / sizeof(wchar_t)));
}

}  // namespace

// The visitor returns true to go on and false to stop. Its pointer leads into a local buffer, so
// nothing may keep it after the walk. When the query fails, the visitor is not called at all.
void ForEachProcessEntry(const std::function<bool(_SYSTEM_PROCESS_INFORMATION*)>& visitor) {
  uint32_t size = g_listSize.load();
  std::vector<uint8_t> buffer;
  int32_t status = Platform::kStatusInfoLengthMismatch;
  while (status == Platform::kStatusInfoLengthMismatch) {
    buffer.assign(size, 0);
    uint32_t needed = 0;
    status = Platform::NtQuerySystemInformation(Platform::kSystemProcessInformationClass,
                                                buffer.data(), size, &needed);
    // The table can grow between two queries, hence a loop and not a single retry. If 204800 bytes
    // are too few and 300000 are asked for, the next try and later walks start with 300000.
    if (status == Platform::kStatusInfoLengthMismatch) {
      g_listSize.exchange(needed);
      size = needed;
    }
  }
  if (status != Platform::kStatusSuccess) return;
  uint8_t* entry = buffer.data();
  for (;;) {
    auto* record = reinterpret_cast<_SYSTEM_PROCESS_INFORMATION*>(entry);
    // Offsets count from the current entry and zero marks the last one, so the visitor runs before
    // that test.
    if (!visitor(record) || record->nextEntryOffset == 0) break;
    entry += record->nextEntryOffset;
  }
}

std::string GetProcessImagePath(uint32_t id) {
  HandleGuard process(Platform::OpenProcess(Platform::kProcessQueryLimitedInformation, false, id));
  if (!process.IsValid()) return std::string();
  std::vector<wchar_t> path(520, L'\0');
  uint32_t size = static_cast<uint32_t>(path.size());
  // On entry size is the capacity in characters, on success the length without the terminator.
  if (!Platform::QueryFullProcessImageNameW(process.Get(), 0, path.data(), &size)) {
    return std::string();
  }
  return WideToUtf8(std::wstring(path.data(), size));
}

Process::Process() : impl_(std::make_unique<ProcessImpl>()) {
  impl_->id = Platform::GetCurrentProcessId();
  const std::string path = GetProcessImagePath(impl_->id);
  const size_t slash = path.find_last_of("/\\");
  impl_->name = slash == std::string::npos ? path : path.substr(slash + 1);
  uint32_t session = 0;
  if (Platform::ProcessIdToSessionId(impl_->id, &session)) impl_->sessionId = session;
}

Process::Process(std::unique_ptr<ProcessImpl> impl) : impl_(std::move(impl)) {}

Process::~Process() = default;

std::shared_ptr<Process> Process::Find(uint32_t id) {
  std::unique_ptr<ProcessImpl> found;
  ForEachProcessEntry([&](_SYSTEM_PROCESS_INFORMATION* entry) {
    if (entry->uniqueProcessId != id) return true;
    found = std::make_unique<ProcessImpl>();
    found->id = id;
    found->name = ImageName(entry);
    found->parentId = entry->inheritedFromUniqueProcessId;
    found->sessionId = entry->sessionId;
    return false;
  });
  if (!found) return nullptr;
  return std::make_shared<Process>(std::move(found));
}

uint32_t Process::GetId() const { return impl_->id; }
std::string Process::GetName() const { return impl_->name; }
uint32_t Process::GetSessionId() const { return impl_->sessionId; }

std::string Process::GetPath() {
  // An empty result is not remembered as final, so a failed lookup is tried again on the next
  // call.
  if (impl_->path.empty()) impl_->path = GetProcessImagePath(impl_->id);
  return impl_->path;
}

uint32_t Process::GetParentId() {
  // 0xFFFFFFFF means not looked up yet; it is also what the caller gets when the process is no
  // longer listed.
  if (impl_->parentId != 0xFFFFFFFF) return impl_->parentId;
  ForEachProcessEntry([this](_SYSTEM_PROCESS_INFORMATION* entry) {
    if (entry->uniqueProcessId != impl_->id) return true;
    impl_->parentId = entry->inheritedFromUniqueProcessId;
    return false;
  });
  return impl_->parentId;
}

}  // namespace Vorlan
