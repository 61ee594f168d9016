#pragma once
// One process of the system: id, image name, image path, parent id, session id. No lock: the
// path and parent id are resolved on first use by the asking thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/os/process.h"

namespace Vorlan {

class ProcessImpl;

// A record of the native process list.
using _SYSTEM_PROCESS_INFORMATION = Platform::SystemProcessInformation;

class Process {
 public:
  // The current process.
  Process();
  explicit Process(std::unique_ptr<ProcessImpl> impl);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The listed process with that id; empty when there is none.
  static std::shared_ptr<Process> Find(uint32_t id);

  uint32_t GetId() const;
  std::string GetName() const;
  // The full image path; empty when the process may not be opened (asked again next time).
  std::string GetPath();
  // 0xFFFFFFFF when the process is no longer listed.
  uint32_t GetParentId();
  // 0xFFFFFFFF when unknown.
  uint32_t GetSessionId() const;

 private:
  std::unique_ptr<ProcessImpl> impl_;
};

// Calls `visitor` for each entry of one snapshot of the process list until it returns false.
void ForEachProcessEntry(const std::function<bool(_SYSTEM_PROCESS_INFORMATION*)>& visitor);

// The full image path of process `id`; empty on failure.
std::string GetProcessImagePath(uint32_t id);

}  // namespace Vorlan
