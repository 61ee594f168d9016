// JSON configuration: any text loads or fails cleanly; text refused for what follows its root
// value is refused by the JSON library's strict reader too; what loaded survives a save and a
// reload (only a key that has keys below it may lose its own value), and a second save changes
// nothing.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <json/json.h>

#include "foundation/config/json_file_configuration.h"
#include "foundation/exception/framework_exception.h"
#include "fuzz_check.h"

using Vorlan::JsonFileConfiguration;

namespace {

std::string Saved(JsonFileConfiguration& config) {
  std::ostringstream out;
  config.Save(out);
  return out.str();
}

bool StrictReaderAccepts(const std::string& text) {
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  builder["failIfExtra"] = true;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
}

bool HasKeysBelow(const std::map<std::string, std::vector<std::string>>& entries,
                  const std::string& key) {
  const std::string prefix = key + ".";
  auto it = entries.lower_bound(prefix);
  return it != entries.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  JsonFileConfiguration first("", true);
  std::istringstream in(input);
  try {
    first.Load(in);
  } catch (const Vorlan::SyntaxException& e) {
    // The strict reader stops at a NUL byte, so it can judge only texts without one.
    if (e.GetMessage().find("Extra non-whitespace after JSON value.") != std::string::npos &&
        input.find('\0') == std::string::npos)
      FUZZ_CHECK(!StrictReaderAccepts(input));
    return 0;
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
