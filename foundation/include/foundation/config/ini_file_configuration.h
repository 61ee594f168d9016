#pragma once
// INI text as a file configuration: "[section]" headers and "name=value" lines; the key
// "section.name" (split at its first dot), one line per element of the value list. Comments
// (";" or "#" at the start of a line) and blank lines are not kept by a save. There are no
// escapes, so the writer refuses a key or value holding a line break instead of letting it
// become lines of its own.
#include <iosfwd>
#include <string>

#include "foundation/config/file_configuration.h"

namespace Vorlan {

class IniFileConfiguration : public FileConfiguration {
 public:
  // Loads the file; a load failure is dropped and leaves the configuration empty.
  IniFileConfiguration(const std::string& path, bool ignoreOpenError);
  ~IniFileConfiguration() override;

  // Accepts any text; a carriage return before a line feed is dropped.
  void Read(std::istream& stream) override;
  // InvalidArgumentException for a key or value with a line break; nothing is written then.
  void Write(std::ostream& stream) override;

 private:
  std::string section_;  // the current section while reading
};

}  // namespace Vorlan
