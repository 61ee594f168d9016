#pragma once
// The one switch that points every platform store (registry hives, event log, session records)
// at a test folder: the environment variable VORLAN_PLATFORM_ROOT.
#include <cstdint>
#include <string>

namespace Platform {

// The value of VORLAN_PLATFORM_ROOT, or empty when it is unset or empty.
std::string PlatformRoot();

// The configuration folder of the process's own user: $XDG_CONFIG_HOME, else $HOME/.config.
// Empty when neither is known.
std::string UserConfigDir();

// The home folder of a user id from the user database; empty when unknown.
std::string HomeDirOf(uint32_t uid);

// The account name of a user id from the user database; empty when unknown.
std::string UserNameOf(uint32_t uid);

}  // namespace Platform

namespace Platform {

// Creates `path` and its missing parents (mode 0755); true when it exists as a folder afterwards.
bool MakeDirectories(const std::string& path);

}  // namespace Platform
