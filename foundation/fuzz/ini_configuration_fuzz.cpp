// INI configuration: any text loads, and a save of what it gave is never refused: it writes text
// that reads back as the same entries and saves to the same text.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "foundation/config/ini_file_configuration.h"
#include "foundation/exception/framework_exception.h"
#include "fuzz_check.h"

using Vorlan::IniFileConfiguration;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  IniFileConfiguration first("", true);
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  first.Load(in);  // the reader accepts any text
  std::ostringstream out;
  bool refused = false;
  try {
    first.Save(out);
  } catch (const Vorlan::InvalidArgumentException&) {
    refused = true;
  }
  FUZZ_CHECK(!refused);  // a refusal is a loaded file that can never be saved again
  IniFileConfiguration second("", true);
  std::istringstream again(out.str());
  second.Load(again);
  FUZZ_CHECK(second.Snapshot() == first.Snapshot());
  std::ostringstream twice;
  second.Save(twice);
  FUZZ_CHECK(twice.str() == out.str());
  return 0;
}
