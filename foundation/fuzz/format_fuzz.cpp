// format: any format text against values of every kind it knows ends with a text or the
// index-out-of-range error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/exception/framework_exception.h"
#include "foundation/string/format.h"

using Vorlan::any;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<any> kValues = {
      any(-42), any(255u), any(3.14159), any(1.5f), any(2.5L), any(std::string("text")),
      any('A'), any(true), any(std::size_t{12}), any(-5L), any(static_cast<long long>(1) << 40),
      any(static_cast<unsigned char>(200)), any(static_cast<short>(-7)), any(7), any(-1),
  };
  const std::string fmt(reinterpret_cast<const char*>(data), size);
  // The first byte picks how many values there are, so formats also run out of them.
  const size_t count = size == 0 ? 0 : data[0] % (kValues.size() + 1);
  const std::vector<any> values(kValues.begin(), kValues.begin() + static_cast<long>(count));
  std::string result;
  try {
    Vorlan::format(result, fmt, values);
  } catch (const Vorlan::InvalidArgumentException&) {
  }
  return 0;
}
