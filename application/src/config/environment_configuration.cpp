/*
 * Presents facts about the machine and the process environment as read-only configuration keys
 * under "system". A lookup first tries a fixed table of keys, then treats the rest of a
 * "system.env." key as the name of an environment variable. Nothing is cached here: each read
 * calls the system function again. The writing methods throw.
 */
#include "application/config/environment_configuration.h"

#include "foundation/exception/framework_exception.h"
#include "foundation/system/environment.h"
#include "foundation/system/network_adapter.h"
#include "foundation/version.h"

namespace Vorlan {

namespace {

constexpr const char kEnvPrefix[] = "system.env.";
// sizeof counts the terminating zero, so 12 - 1 gives the 11 characters to cut off.
constexpr size_t kEnvPrefixLength = sizeof(kEnvPrefix) - 1;

struct FixedKey {
  const char* key;
  const char* name;  // the name under "system"
  // A function rather than a stored text, so a value is computed only when its key is read.
  std::string (*value)();
};

// In the order Enumerate lists them (the env prefix comes last).
const FixedKey kFixedKeys[] = {
    {"system.osname", "osname", [] { return GetOsName(); }},
    {"system.kernelname", "kernelname", [] { return GetOsNameLegacy(); }},
    {"system.productname", "productname", [] { return GetOsProductName(); }},
    {"system.fullname", "fullname", [] { return GetOsFullName(); }},
    {"system.osversion", "osversion", [] { return GetOsVersion().ToString(); }},
    {"system.osarchitecture", "osarchitecture", [] { return GetProcessorArchitecture(); }},
    {"system.homedir", "homedir", [] { return GetHomeDir(); }},
    {"system.mac", "mac", [] { return GetNodeId(); }},
};

const FixedKey* FindFixed(const std::string& key) {
  for (const FixedKey& fixed : kFixedKeys) {
    if (key == fixed.key) return &fixed;
  }
  return nullptr;
}

// "system.env.PATH" matches; "system.env" does not, being one character short of the prefix.
bool IsEnvKey(const std::string& key) { return key.compare(0, kEnvPrefixLength, kEnvPrefix) == 0; }

}  // namespace

EnvironmentConfiguration::EnvironmentConfiguration() = default;
EnvironmentConfiguration::~EnvironmentConfiguration() = default;

bool EnvironmentConfiguration::Has(const std::string& key) const {
  if (FindFixed(key)) return true;
  return IsEnvKey(key) && HasEnv(key.substr(kEnvPrefixLength));
}

// A fixed key succeeds even if its value turns out empty. On false, value is left as the caller
// passed it.
bool EnvironmentConfiguration::GetRaw(const std::string& key, std::string& value) const {
  if (const FixedKey* fixed = FindFixed(key)) {
    value = fixed->value();
    return true;
  }
  if (!IsEnvKey(key)) return false;
  const std::string name = key.substr(kEnvPrefixLength);
  // Tells a variable that is not set from one set to an empty text.
  if (!HasEnv(name)) return false;
  value = GetEnv(name);
  return true;
}

bool EnvironmentConfiguration::GetRawArray(const std::string&, std::vector<std::string>&) const {
  return false;
}

void EnvironmentConfiguration::SetRaw(const std::string&, const std::string&) {
  VORLAN_THROW(NotImplementedException);
}

void EnvironmentConfiguration::SetRawArray(const std::string&, const std::vector<std::string>&) {
  VORLAN_THROW(NotImplementedException);
}

void EnvironmentConfiguration::AddRaw(const std::string&, const std::string&) {
  VORLAN_THROW(NotImplementedException);
}

void EnvironmentConfiguration::RemoveRaw(const std::string&) {
  VORLAN_THROW(NotImplementedException);
}

// Appends to names without clearing it. The variables under "system.env" are not listed, so a
// caller must know their names; any key other than the empty one and "system" adds nothing.
void EnvironmentConfiguration::Enumerate(const std::string& key,
                                         std::vector<std::string>& names) const {
  if (key.empty()) {
    names.push_back("system");
  } else if (key == "system") {
    for (const FixedKey& fixed : kFixedKeys) names.push_back(fixed.name);
    names.push_back("env");
  }
}

}  // namespace Vorlan
