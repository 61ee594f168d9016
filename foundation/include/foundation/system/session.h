#pragma once
// The sessions of the machine and the user logged on to the active one.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Vorlan {

struct SessionInfo {
  uint32_t id = 0;
  uint32_t state = 0;  // 0: active
  std::string stationName;
};

// Every session, in the system's order; empty when they cannot be listed.
std::vector<std::unique_ptr<SessionInfo>> GetSessions();
// The ids of the active sessions, in the same order.
std::vector<uint32_t> GetActiveSessionIds();

// While it lives, the calling thread acts as the first active session's user (whose hive and
// environment it reads) when that is possible; otherwise the thread is left as it was. Never
// throws; destroy it on the constructing thread.
class ImpersonateActiveUser {
 public:
  ImpersonateActiveUser();
  ~ImpersonateActiveUser();
  ImpersonateActiveUser(const ImpersonateActiveUser&) = delete;
  ImpersonateActiveUser& operator=(const ImpersonateActiveUser&) = delete;

  bool IsImpersonating() const { return impersonating_; }

 private:
  bool impersonating_ = false;
};

}  // namespace Vorlan
