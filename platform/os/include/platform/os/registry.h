#pragma once
// Stand-in for the Windows registry (advapi32 Reg* calls) over a file-backed store.
//
// Each hive is a folder tree: one folder per key (names keep their case and are matched without
// regard to letter case), the key's values in the file "@values" inside it, typed and stored as
// the bytes the caller wrote (strings are wchar_t units with their NUL). Writes replace that file
// atomically (temporary file and rename) under an exclusive flock on the hive's "@lock"; reads
// take a shared lock. Hives:
//   HKEY_CURRENT_USER   $VORLAN_PLATFORM_ROOT/registry/HKEY_USERS/<user name>, else
//                       <configuration folder of the user>/vorlan/registry
//   any other root      $VORLAN_PLATFORM_ROOT/registry/<root name>, else
//                       /var/lib/vorlan/registry/<root name>
// RegOpenCurrentUser opens the hive of the user the calling thread impersonates (session.h),
// else that of the process's own user.
//
// Two HKEY_LOCAL_MACHINE keys answer from the system itself while the store holds no such key:
//   "SOFTWARE\Microsoft\Windows NT\CurrentVersion"   "ProductName" from /etc/os-release;
//   "SYSTEM\CurrentControlSet\Control\Class\{4D36E972-E325-11CE-BFC1-08002BE10318}"
//       one sub-key "0000", "0001", ... per network interface (in interface index order) with
//       "NetCfgInstanceId" (the interface name) and "Characteristics" (0x84, physical, when the
//       interface has a device in sysfs; 0x1, virtual, otherwise).
// The 32- and 64-bit views (KEY_WOW64_*) are one and the same store.
#include <cstdint>
#include <string>

#include "platform/os/last_error.h"

namespace Platform {

struct RegistryKey;
using HKEY = RegistryKey*;
using LSTATUS = int32_t;

constexpr uintptr_t kHkeyClassesRoot = 0x80000000;
constexpr uintptr_t kHkeyCurrentUser = 0x80000001;
constexpr uintptr_t kHkeyLocalMachine = 0x80000002;
constexpr uintptr_t kHkeyUsers = 0x80000003;
constexpr uintptr_t kHkeyPerformanceData = 0x80000004;
constexpr uintptr_t kHkeyCurrentConfig = 0x80000005;
inline HKEY PredefinedKey(uintptr_t value) { return reinterpret_cast<HKEY>(value); }

constexpr uint32_t kRegNone = 0;
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegExpandSz = 2;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;
constexpr uint32_t kRegDwordBigEndian = 5;
constexpr uint32_t kRegLink = 6;
constexpr uint32_t kRegMultiSz = 7;
constexpr uint32_t kRegQword = 11;

constexpr uint32_t kKeyQueryValue = 0x0001;
constexpr uint32_t kKeySetValue = 0x0002;
constexpr uint32_t kKeyCreateSubKey = 0x0004;
constexpr uint32_t kKeyRead = 0x20019;
constexpr uint32_t kKeyWrite = 0x20006;
constexpr uint32_t kKeyWow64_64Key = 0x0100;
constexpr uint32_t kKeyWow64_32Key = 0x0200;

constexpr uint32_t kRegOptionNonVolatile = 0;
constexpr uint32_t kRegOptionVolatile = 1;
constexpr uint32_t kRegCreatedNewKey = 1;
constexpr uint32_t kRegOpenedExistingKey = 2;

// Longest key name (one level), in characters.
constexpr size_t kMaxKeyNameLength = 255;

// Results are Windows error codes (0 success, 2 missing, 5 denied, 6 bad handle, 87 bad
// parameter, 234 more data, 259 no more items).
LSTATUS RegOpenKeyExW(HKEY root, const wchar_t* subKey, uint32_t options, uint32_t sam,
                      HKEY* result);
// Creates every missing level. A volatile key is stored like any other: the store has no
// restart to lose it at.
LSTATUS RegCreateKeyExW(HKEY root, const wchar_t* subKey, uint32_t reserved, wchar_t* keyClass,
                        uint32_t options, uint32_t sam, const void* security, HKEY* result,
                        uint32_t* disposition);
// `data` null: reports type and size. A value larger than *size: kErrorMoreData, *size the
// size needed.
LSTATUS RegQueryValueExW(HKEY key, const wchar_t* name, uint32_t* reserved, uint32_t* type,
                         uint8_t* data, uint32_t* size);
LSTATUS RegSetValueExW(HKEY key, const wchar_t* name, uint32_t reserved, uint32_t type,
                       const uint8_t* data, uint32_t size);
LSTATUS RegDeleteValueW(HKEY key, const wchar_t* name);
// The number of sub-keys and values (either may be null).
LSTATUS RegQueryInfoKeyW(HKEY key, uint32_t* subKeys, uint32_t* values);
// Sub-keys in order of their case-folded names. `nameLength` in: room in characters (NUL
// included); out: the name's length.
LSTATUS RegEnumKeyExW(HKEY key, uint32_t index, wchar_t* name, uint32_t* nameLength);
LSTATUS RegCloseKey(HKEY key);
LSTATUS RegOpenCurrentUser(uint32_t sam, HKEY* result);

}  // namespace Platform
