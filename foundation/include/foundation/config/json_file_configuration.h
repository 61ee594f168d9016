#pragma once
// JSON text as a file configuration. Reading flattens nested objects into dotted keys (arrays
// become value lists, null the empty text); writing nests the keys again, every value as a
// string, a one-element list as a plain string, with tab indentation.
#include <iosfwd>
#include <string>

#include "foundation/config/file_configuration.h"

namespace Vorlan {

class JsonFileConfiguration : public FileConfiguration {
 public:
  // Loads the file; a load failure is dropped and leaves the configuration empty (or with the
  // keys read before the failure).
  JsonFileConfiguration(const std::string& path, bool ignoreOpenError);
  ~JsonFileConfiguration() override;

  // SyntaxException "json can't parse:..." for text that is not JSON or goes on after its root
  // value; a root that is not an object (or null) raises the JSON library's exception.
  void Read(std::istream& stream) override;
  void Write(std::ostream& stream) override;
};

}  // namespace Vorlan
