#pragma once
// The remote-setting service's side of the crash plug-in: the setting key, the service instance
// by run mode, the fetch, and the dump type read from a setting. Stateless; any thread.
#include <cstdint>
#include <memory>
#include <string>

#include <json/json.h>

namespace Vorlan {

// Development, test and production instances of the remote-setting service.
constexpr int kRemoteHostCount = 3;

// "VORLAN_" + base name + "_" + version with "." as "_", upper-cased.
std::string RemoteSettingKey(const std::string& baseName, const std::string& version);
// 0 when the run mode contains "dev", else 1 when it contains "test", else 2.
int GetRemoteHostIndex(const std::string& runMode);
// The URL prefix of that instance; `hostOverride`, when not empty, replaces its host (and port).
std::string RemoteSettingUrl(int index, const std::string& hostOverride);

// The answer's "data" text; empty on any failure short of a "data" member that is no text
// (that throws, as JsonCpp's asString does).
std::shared_ptr<std::string> FetchRemoteSettingData(const std::string& key, int index,
                                                    const std::string& hostOverride);
// Never empty: a null value when anything failed.
std::shared_ptr<Json::Value> FetchRemoteSetting(const std::string& key, int index,
                                                const std::string& hostOverride);

// The setting's "dump_type": false when absent or neither a number nor a text. Throws for a text
// that is no decimal number and for a value outside 32 bits.
bool ReadDumpType(const Json::Value& setting, uint32_t& type);
// Whether a dump type from the network may be applied: only flags that add no memory contents
// to a dump (the service is reached over plain HTTP).
bool IsRemoteDumpTypeAllowed(uint32_t type);

}  // namespace Vorlan
