#include "foundation/config/json_file_configuration.h"

#include <json/json.h>

#include <istream>
#include <map>
#include <ostream>
#include <set>
#include <vector>

#include "foundation/exception/framework_exception.h"

namespace Vorlan {
namespace {

constexpr const char* kSourceFile = "foundation/src/config/json_file_configuration";

std::string JoinKey(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "." + name;
}

// Scalars become one-element lists, null the empty text, arrays value lists. An element that
// is itself an array or object makes asString raise.
void Flatten(MemoryConfiguration& target, const Json::Value& object, const std::string& prefix) {
  for (const auto& name : object.getMemberNames()) {
    const Json::Value& member = object[name];
    const std::string key = JoinKey(prefix, name);
    switch (member.type()) {
      case Json::nullValue:
        target.MemoryConfiguration::SetRaw(key, std::string());
        break;
      case Json::arrayValue: {
        if (member.empty()) break;
        std::vector<std::string> values;
        values.reserve(member.size());
        for (const auto& element : member) values.push_back(element.asString());
        target.MemoryConfiguration::SetRawArray(key, values);
        break;
      }
      case Json::objectValue:
        Flatten(target, member, key);
        break;
      default:
        target.MemoryConfiguration::SetRaw(key, member.asString());
        break;
    }
  }
}

using Entries = std::map<std::string, std::vector<std::string>>;

bool HasKeysBelow(const Entries& entries, const std::string& childPrefix) {
  auto it = entries.lower_bound(childPrefix);
  return it != entries.end() && it->first.compare(0, childPrefix.size(), childPrefix) == 0;
}

// Nests the keys that begin with `childPrefix` ("" at the root, else a key and "."); a name with
// children is written as an object and its own value lost. Walks full keys of one snapshot, not
// views, so empty segments ("a.", "a..b", ".x") still descend instead of revisiting a level.
Json::Value Nest(const Entries& entries, const std::string& childPrefix) {
  Json::Value result;
  std::set<std::string> seen;
  for (auto it = entries.lower_bound(childPrefix);
       it != entries.end() && it->first.compare(0, childPrefix.size(), childPrefix) == 0; ++it) {
    const size_t end = it->first.find('.', childPrefix.size());
    std::string name = it->first.substr(
        childPrefix.size(), end == std::string::npos ? std::string::npos : end - childPrefix.size());
    if (!seen.insert(name).second) continue;
    const std::string key = childPrefix + name;
    if (HasKeysBelow(entries, key + ".")) {
      Json::Value nested = Nest(entries, key + ".");
      if (!nested.empty()) result[name] = nested;
      continue;
    }
    const auto found = entries.find(key);
    if (found == entries.end()) continue;
    const std::vector<std::string>& values = found->second;
    if (values.size() == 1) {
      result[name] = values.front();
    } else if (values.size() > 1) {
      Json::Value array(Json::arrayValue);
      for (const auto& value : values) array.append(value);
      result[name] = array;
    }
  }
  return result;
}

}  // namespace

JsonFileConfiguration::JsonFileConfiguration(const std::string& path, bool ignoreOpenError) {
  try {
    Load(path, ignoreOpenError);
  } catch (const std::exception&) {
    // A configuration file that cannot be read gives an empty configuration.
  }
}

JsonFileConfiguration::~JsonFileConfiguration() = default;

void JsonFileConfiguration::Read(std::istream& stream) {
  MemoryConfiguration::Clear();
  Json::Reader reader;
  Json::Value root;
  if (!reader.parse(stream, root, true)) {
    throw SyntaxException(kSourceFile, 53,
                          "json can't parse:" + reader.getFormattedErrorMessages());
  }
  Flatten(*this, root, std::string());
}

void JsonFileConfiguration::Write(std::ostream& stream) {
  Json::StyledStreamWriter writer("\t");
  writer.write(stream, Nest(Snapshot(), std::string()));
}

}  // namespace Vorlan
