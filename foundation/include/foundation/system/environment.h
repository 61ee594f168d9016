#pragma once
// Questions about the process and the machine. Texts are UTF-8. Any thread; cached values are
// built once (a failed build is retried on the next call).
#include <cstdint>
#include <string>

#include "foundation/version.h"

namespace Vorlan {

// The variable's value; NotFoundException (message: the name) when it is not set. A variable
// set to an empty text counts as set.
std::string GetEnv(const std::string& name);
std::string GetEnv(const std::string& name, const std::string& defaultValue);
bool HasEnv(const std::string& name);

// The variable as the active session's user sees it; NotFoundException (message: the name)
// without an active session, a token for its user, or such a variable.
std::string GetEnvForUser(const std::string& name);
// The default on any failure.
std::string GetEnvForUser(const std::string& name, const std::string& defaultValue);

// The executable's full path (cached).
std::string GetApplicationPath();
// The executable's file and product versions (cached); 0.0.0.0 without version information.
Version GetFileVersion();
Version GetProductVersion();

// The value of "USERPROFILE"; NotFoundException when unset.
std::string GetHomeDir();
// The account that runs the process ("SYSTEM" for the system account); empty on failure.
std::string GetCurrentUserName();
// "X86", "X64", "ARM", ... or "Unknown".
std::string GetProcessorArchitecture();

// The Windows release name (with its service pack) of a Windows version record; on any other
// system the distribution's product name. SystemException when the version cannot be read.
std::string GetOsName();
// The family name ("Windows NT", ...; "Unknown" on other systems). SystemException on failure.
std::string GetOsNameLegacy();
// The product name the registry records; SystemException when it cannot be read.
std::string GetOsProductName();
// major.minor.build.0 of the running system (cached).
Version GetOsVersion();
// Product name, " ", version, "-", architecture.
std::string GetOsFullName();

uint32_t CurrentProcessId();

// Makes the folder and its missing parents; true when the path exists afterwards (as anything).
// False for an empty path. Never throws.
bool CreateDirectories(const std::string& path);

}  // namespace Vorlan
