// INI configuration: any text loads and every key it gives can be written back; a save either
// refuses a value it cannot write as itself (a carriage return, which the reader may keep) or
// writes text that reads back as the same entries and saves to the same text.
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
  try {
    first.Save(out);
  } catch (const Vorlan::InvalidArgumentException&) {
    FUZZ_CHECK(out.str().empty());
    bool valueWithCarriageReturn = false;
    for (const auto& entry : first.Snapshot()) {
      for (const auto& value : entry.second) {
        if (value.find('\r') != std::string::npos) valueWithCarriageReturn = true;
      }
    }
    FUZZ_CHECK(valueWithCarriageReturn);  // a refused key is a file that can never be saved
    return 0;
  }
  IniFileConfiguration second("", true);
  std::istringstream again(out.str());
  second.Load(again);
  FUZZ_CHECK(second.Snapshot() == first.Snapshot());
  std::ostringstream twice;
  second.Save(twice);
  FUZZ_CHECK(twice.str() == out.str());
  return 0;
}
