// The option processor: arguments (the input split at NUL bytes) are processed one by one in
// either style until the first violation, which is an exception of the option family.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/exception/framework_exception.h"
#include "foundation/option/option_processor.h"
#include "fuzz_check.h"

using Vorlan::Option;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Vorlan::OptionSet set;
  set.AddOption(Option("verbose-all", ""));
  set.AddOption(Option("verbose-some", "vs"));
  set.AddOption(Option("verbose", "v"));
  set.AddOption(Option("ver", ""));
  set.AddOption(Option("file", "f").SetArgument(true));
  set.AddOption(Option("define", "D").SetArgument(true).SetRepeatable(true));
  set.AddOption(Option("level", "l").SetArgument(false).SetRepeatable(true));
  set.AddOption(Option("help", "h"));
  set.AddOption(Option("need", "").SetRequired(true));
  Vorlan::OptionProcessor processor(set);
  processor.SetUnixStyle((data[0] & 1) != 0);
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    for (size_t start = 0; start <= input.size();) {
      size_t end = input.find('\0', start);
      if (end == std::string::npos) end = input.size();
      std::string name = "stale";
      std::string value = "stale";
      const bool taken = processor.Process(input.substr(start, end - start), name, value);
      if (!taken) FUZZ_CHECK(name.empty() && value.empty());
      start = end + 1;
    }
    processor.CheckRequired();
  } catch (const Vorlan::OptionException&) {
  }
  return 0;
}
