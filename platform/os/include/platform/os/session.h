#pragma once
// Stand-ins for the terminal-services session calls (wtsapi32), the session user's token and
// environment (userenv), and impersonation (advapi32).
//
// Sessions are the login manager's records: the files of /run/systemd/sessions, or of
// $VORLAN_PLATFORM_ROOT/sessions when that variable is set (same "KEY=value" format; the file
// name is the numeric session id; ACTIVE=1 or STATE=active marks the active session; UID, LEADER
// and SEAT or TTY are read). Impersonation changes no credentials: it selects, for the calling
// thread, whose hive RegOpenCurrentUser opens.
#include <cstdint>
#include <string>

#include "platform/os/handle.h"

namespace Platform {

constexpr uint32_t kWtsActive = 0;
constexpr uint32_t kWtsConnected = 1;
constexpr uint32_t kWtsDisconnected = 4;

struct WtsSessionInfoW {
  uint32_t sessionId = 0;
  wchar_t* winStationName = nullptr;
  uint32_t state = 0;
};

// `server` null (the local server), reserved 0, version 1. The array is freed by WTSFreeMemory.
bool WTSEnumerateSessionsW(HANDLE server, uint32_t reserved, uint32_t version,
                           WtsSessionInfoW** sessions, uint32_t* count);
void WTSFreeMemory(void* memory);

// The token of the session's user; only a process running as root ("SYSTEM") holds the
// privilege (else kErrorPrivilegeNotHeld). kErrorNoToken when the session, or its user in the
// user database, is unknown.
bool WTSQueryUserToken(uint32_t sessionId, HANDLE* token);

bool DuplicateTokenEx(HANDLE token, uint32_t access, const void* attributes, int level, int type,
                      HANDLE* duplicate);
bool ImpersonateLoggedOnUser(HANDLE token);
bool RevertToSelf();

// The user id the calling thread impersonates; false when it impersonates nobody.
bool ImpersonatedUser(uint32_t* uid);

// Expands %name% references with the environment of the token's session (its leader process's
// environment). An unset name stays as written. False with kErrorInsufficientBuffer when the
// result and its NUL do not fit `size` characters.
bool ExpandEnvironmentStringsForUserW(HANDLE token, const wchar_t* source, wchar_t* destination,
                                      uint32_t size);

// The folder the session records are read from.
std::string SessionRecordDir();

}  // namespace Platform
