// JSON configuration: any text loads or fails cleanly; what loaded survives a save and a reload
// (only a key that has keys below it may lose its own value), and a second save changes nothing.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/config/json_file_configuration.h"
#include "fuzz_check.h"

using Vorlan::JsonFileConfiguration;

namespace {

std::string Saved(JsonFileConfiguration& config) {
  std::ostringstream out;
  config.Save(out);
  return out.str();
}

bool HasKeysBelow(const std::map<std::string, std::vector<std::string>>& entries,
                  const std::string& key) {
  const std::string prefix = key + ".";
  auto it = entries.lower_bound(prefix);
  return it != entries.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  JsonFileConfiguration first("", true);
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  try {
    first.Load(in);
  } catch (const std::exception&) {
    return 0;
  }
  const auto loaded = first.Snapshot();
  const std::string text = Saved(first);

  JsonFileConfiguration second("", true);
  std::istringstream again(text);
  second.Load(again);  // what the writer wrote must read
  const auto reloaded = second.Snapshot();
  for (const auto& [key, values] : reloaded) {
    auto found = loaded.find(key);
    FUZZ_CHECK(found != loaded.end());
    FUZZ_CHECK(found->second == values);
  }
  for (const auto& [key, values] : loaded) {
    if (reloaded.count(key) == 0) FUZZ_CHECK(HasKeysBelow(loaded, key));
  }
  FUZZ_CHECK(Saved(second) == text);
  return 0;
}
