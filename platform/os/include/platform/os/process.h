#pragma once
// Stand-ins for the process list (ntdll), process handles and tokens (kernel32, advapi32),
// over /proc and the user database.
#include <cstdint>

#include "platform/os/handle.h"

namespace Platform {

// The counted wide string of the native process record.
struct UnicodeString {
  uint16_t length = 0;  // in bytes, without NUL
  uint16_t maximumLength = 0;
  wchar_t* buffer = nullptr;
};

// One record of the native process list, with the fields the system reads. Records follow each
// other in the caller's buffer; nextEntryOffset 0 ends the list. The image name is the base name
// of the process's executable (else its command name) and points into the same buffer.
struct SystemProcessInformation {
  uint32_t nextEntryOffset = 0;
  UnicodeString imageName;
  uint32_t uniqueProcessId = 0;
  uint32_t inheritedFromUniqueProcessId = 0;
  uint32_t sessionId = 0;  // 0xFFFFFFFF when the process has no login session
};

constexpr uint32_t kSystemProcessInformationClass = 5;
constexpr int32_t kStatusSuccess = 0;
constexpr int32_t kStatusInfoLengthMismatch = static_cast<int32_t>(0xC0000004);
constexpr int32_t kStatusInvalidInfoClass = static_cast<int32_t>(0xC0000003);

// NtQuerySystemInformation for class 5: a snapshot of /proc. A buffer that is too small gives
// kStatusInfoLengthMismatch with *returnLength the size needed.
int32_t NtQuerySystemInformation(uint32_t infoClass, void* buffer, uint32_t length,
                                 uint32_t* returnLength);

constexpr uint32_t kProcessQueryLimitedInformation = 0x1000;

// Null with kErrorInvalidParameter when no such process exists.
HANDLE OpenProcess(uint32_t access, bool inherit, uint32_t processId);
// The full path of the process's executable. False with kErrorAccessDenied when the caller may
// not read it; kErrorInsufficientBuffer when it does not fit `*size` characters (NUL included).
bool QueryFullProcessImageNameW(HANDLE process, uint32_t flags, wchar_t* path, uint32_t* size);
// The login session of the process (/proc/<id>/sessionid); false when it has none.
bool ProcessIdToSessionId(uint32_t processId, uint32_t* sessionId);

constexpr uint32_t kMaximumAllowed = 0x2000000;
constexpr uint32_t kTokenUserClass = 1;

// The security identifier of an account: here its user id.
struct Sid {
  uint32_t uid = 0;
};
struct TokenUser {
  Sid* sid = nullptr;
  uint32_t attributes = 0;
};

// The token of this process: its effective user.
bool OpenProcessToken(HANDLE process, uint32_t access, HANDLE* token);
HANDLE GetCurrentProcess();
// Class kTokenUserClass fills a TokenUser whose Sid lies in the same buffer. A too small buffer:
// false with kErrorInsufficientBuffer and *returnLength the size needed.
bool GetTokenInformation(HANDLE token, uint32_t infoClass, void* buffer, uint32_t length,
                         uint32_t* returnLength);
// The account of a SID: "SYSTEM" in domain "NT AUTHORITY" for root, else the user database's
// name in the host's domain. Lengths in characters; a too small buffer: false with
// kErrorInsufficientBuffer and both lengths set to what is needed (NUL included).
bool LookupAccountSidW(const wchar_t* system, const Sid* sid, wchar_t* name, uint32_t* nameLength,
                       wchar_t* domain, uint32_t* domainLength, int* use);

}  // namespace Platform
