// Reference expansion: lines "key=value" fill a memory configuration; the first keys are read and
// the whole input expanded. Each ends with a text or the reference-limit error, soon (a run that
// reaches the limit costs some ten thousand look-ups, so only a few keys are read).
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/config/memory_configuration.h"
#include "foundation/exception/framework_exception.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  Vorlan::MemoryConfiguration config;
  std::vector<std::string> keys;
  for (size_t start = 0; start <= input.size();) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    const std::string line = input.substr(start, end - start);
    const size_t equals = line.find('=');
    const std::string key = line.substr(0, equals);
    config.AddString(key, equals == std::string::npos ? std::string() : line.substr(equals + 1));
    if (keys.size() < 3) keys.push_back(key);
    start = end + 1;
  }
  for (const auto& key : keys) {
    try {
      const std::string value = config.GetString(key);
      // Without a reference the text comes back as it is.
      if (config.GetRawString(key).find("${") == std::string::npos)
        FUZZ_CHECK(value == config.GetRawString(key));
    } catch (const Vorlan::CircularReferenceException&) {
    }
  }
  try {
    config.Expand(input);
  } catch (const Vorlan::CircularReferenceException&) {
  }
  return 0;
}
