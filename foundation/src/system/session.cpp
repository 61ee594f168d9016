/*
 * Lists the machine's sessions and lets a thread act as the user of the first active one.
 * GetActiveSessionIds filters GetSessions, and ImpersonateActiveUser turns the first id left into
 * a user token. Impersonation belongs to the calling thread, so the object must be destroyed on
 * the thread that created it.
 */
#include "foundation/system/session.h"

#include "foundation/string/string_convert.h"
#include "foundation/system/handle_guard.h"
#include "foundation/system/scope_guard.h"
#include "platform/os/session.h"

namespace Vorlan {
namespace {
constexpr uint32_t kTokenAllAccess = 0xF01FF;
constexpr int kSecurityImpersonation = 2;
constexpr int kTokenPrimary = 1;
}  // namespace

std::vector<std::unique_ptr<SessionInfo>> GetSessions() {
  std::vector<std::unique_ptr<SessionInfo>> sessions;
  Platform::WtsSessionInfoW* array = nullptr;
  uint32_t count = 0;
  if (!Platform::WTSEnumerateSessionsW(nullptr, 0, 1, &array, &count)) return sessions;
  // Set up before the loop, so that the array is also released if an allocation or conversion
  // throws.
  ScopeGuard release([array] { Platform::WTSFreeMemory(array); });
  for (uint32_t i = 0; i < count; ++i) {
    auto info = std::make_unique<SessionInfo>();
    info->id = array[i].sessionId;
    info->state = array[i].state;
    info->stationName = array[i].winStationName ? WideToUtf8(array[i].winStationName) : "";
    sessions.push_back(std::move(info));
  }
  return sessions;
}

std::vector<uint32_t> GetActiveSessionIds() {
  std::vector<uint32_t> ids;
  for (const auto& session : GetSessions()) {
    if (session->state == Platform::kWtsActive) ids.push_back(session->id);
  }
  return ids;
}

// A missing session or a failed token call ends the constructor quietly, and the thread keeps its
// identity.
ImpersonateActiveUser::ImpersonateActiveUser() {
  const std::vector<uint32_t> ids = GetActiveSessionIds();
  if (ids.empty()) return;
  HandleGuard token;
  if (!Platform::WTSQueryUserToken(ids.front(), token.Receive())) return;
  HandleGuard duplicate;
  if (!Platform::DuplicateTokenEx(token.Get(), kTokenAllAccess, nullptr, kSecurityImpersonation,
                                  kTokenPrimary, duplicate.Receive())) {
    return;
  }
  impersonating_ = Platform::ImpersonateLoggedOnUser(duplicate.Get());
}

ImpersonateActiveUser::~ImpersonateActiveUser() {
  // Reverting without an impersonation of its own would end one the thread already had.
  if (impersonating_) Platform::RevertToSelf();
}

}  // namespace Vorlan
