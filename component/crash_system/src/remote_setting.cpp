/*
 * Looks up an application's setting over HTTP and extracts a dump type from it. The key comes from
 * base name and version, the host from the run mode or an override. The answer is JSON whose
 * "data" member is itself JSON text, so parsing happens twice. Ordinary failures give a null
 * setting, while values of the wrong kind can throw and leave the handling to the caller.
 */
#include "remote_setting.h"

#include <sstream>
#include <stdexcept>

#include "Webrell/webrell.h"
#include "digest.h"

namespace Vorlan {

namespace {

constexpr char kPath[] = "/tavro-iot-app-admin/v1/setting/key/";
// The deployment's instances of the remote-setting service.
const char* const kHosts[kRemoteHostCount] = {"setting-dev.corvane.example",
                                               "setting-test.corvane.example",
                                               "setting.corvane.example"};
constexpr int64_t kTimeoutMs = 1000;

// MiniDumpWithHandleData, WithUnloadedModules, WithProcessThreadData, WithFullMemoryInfo (the
// layout of memory, not its contents) and WithThreadInfo.
constexpr uint32_t kRemoteAllowedFlags = 0x4 | 0x20 | 0x100 | 0x800 | 0x1000;

bool Parse(const std::string& text, Json::Value& value) {
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  std::istringstream in(text);
  return Json::parseFromStream(builder, in, &value, nullptr);
}

}  // namespace

std::string RemoteSettingKey(const std::string& baseName, const std::string& version) {
  std::string key = "VORLAN_" + baseName + "_" + ReplaceAll(version, ".", "_");
  ToUpper(key);
  return key;
}

int GetRemoteHostIndex(const std::string& runMode) {
  // Tested first, so a run mode containing both words gets index 0; the match is case-sensitive.
  if (runMode.find("dev") != std::string::npos) return 0;
  if (runMode.find("test") != std::string::npos) return 1;
  return 2;
}

std::string RemoteSettingUrl(int index, const std::string& hostOverride) {
  // Without an override, index must be 0 to 2.
  const std::string host = hostOverride.empty() ? kHosts[index] : hostOverride;
  return "http://" + host + kPath;
}

std::shared_ptr<std::string> FetchRemoteSettingData(const std::string& key, int index,
                                                    const std::string& hostOverride) {
  HttpRequestParam request;
  request.url = RemoteSettingUrl(index, hostOverride) + key;
  request.connectTimeout = kTimeoutMs;
  request.transferTimeout = kTimeoutMs;
  HttpResponseParam response;
  if (!Webrell::HttpGet(request, response) || response.statusCode != 200) return nullptr;
  Json::Value root;
  // isMember throws for a body that is neither an object nor null: the caller logs that.
  if (!Parse(response.body, root) || !root.isMember("data")) return nullptr;
  return std::make_shared<std::string>(root["data"].asString());
}

std::shared_ptr<Json::Value> FetchRemoteSetting(const std::string& key, int index,
                                                const std::string& hostOverride) {
  auto data = FetchRemoteSettingData(key, index, hostOverride);
  auto setting = std::make_shared<Json::Value>();
  if (!data || data->empty()) return setting;
  // A failed parse may leave a partly filled value, so it is reset to null.
  if (!Parse(*data, *setting)) *setting = Json::Value();
  return setting;
}

bool ReadDumpType(const Json::Value& setting, uint32_t& type) {
  if (!setting.isMember("dump_type")) return false;
  const Json::Value& value = setting["dump_type"];
  if (value.isUInt()) {
    type = value.asUInt();
    return true;
  }
  // Numbers that reach this point do not fit the type: -1, 4.5 or 4294967296.
  if (value.isNumeric()) throw std::out_of_range("dump_type out of range");
  if (!value.isString()) return false;
  // stoul is 64-bit here and takes a sign: the range is checked on its result.
  const std::string text = value.asString();
  // stoul would wrap a negative text, and -18446744073709551615 would come out as 1, which the
  // range check below accepts.
  if (text.find('-') != std::string::npos) throw std::out_of_range("dump_type out of range");
  const unsigned long parsed = std::stoul(text, nullptr, 10);
  if (parsed > 0xFFFFFFFFul) throw std::out_of_range("dump_type out of range");
  type = static_cast<uint32_t>(parsed);
  return true;
}

// The allowed bits make 0x1924: 0x1004 leaves nothing outside them, 0x1002 leaves 0x2. Zero passes
// too.
bool IsRemoteDumpTypeAllowed(uint32_t type) { return (type & ~kRemoteAllowedFlags) == 0; }

}  // namespace Vorlan
