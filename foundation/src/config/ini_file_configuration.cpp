#include "foundation/config/ini_file_configuration.h"

#include <istream>
#include <ostream>
#include <vector>

#include "foundation/exception/framework_exception.h"

namespace Vorlan {
namespace {

constexpr int kEnd = std::char_traits<char>::eof();

bool IsSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string Trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsSpace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && IsSpace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

// One character; a carriage return right before a line feed is dropped, so files written with
// CRLF line ends read like LF ones.
int Next(std::istream& stream) {
  int c = stream.get();
  if (c == '\r' && stream.peek() == '\n') c = stream.get();
  return c;
}

// Collects up to (and consumes) the first of `stop` or a line feed; returns what stopped it.
int Collect(std::istream& stream, char stop, std::string& out) {
  for (int c = Next(stream);; c = Next(stream)) {
    if (c == kEnd || c == '\n' || c == stop) return c;
    out += static_cast<char>(c);
  }
}

// The reader drops one carriage return right before a line feed, so a value ending in one gets
// another after it; a carriage return anywhere else is text and is written as it stands.
void WriteValue(std::ostream& stream, const std::string& value) {
  stream << value;
  if (!value.empty() && value.back() == '\r') stream << '\r';
}

// A name that the reader takes back unchanged from the line "name=value": no "=" or line feed,
// nothing the trimming removes, and no start that reads as a comment or a section header. A
// lone carriage return is text to the reader, and a name is never followed by a line feed.
bool NameReadsBack(const std::string& name) {
  if (name.find_first_of("=\n") != std::string::npos || Trim(name) != name) return false;
  return name.empty() || (name[0] != ';' && name[0] != '#' && name[0] != '[');
}

bool SectionReadsBack(const std::string& section) {
  return !section.empty() && section.find_first_of("]\n") == std::string::npos &&
         Trim(section) == section;
}

// "[section]" and "name" split at the dot (or the whole key as a name under the empty section
// when dot is npos), when that reads back as the same key.
bool Split(const std::string& key, size_t dot, std::string& section, std::string& name) {
  if (dot == std::string::npos) {
    section.clear();
    name = key;
    return NameReadsBack(name);
  }
  section = key.substr(0, dot);
  name = key.substr(dot + 1);
  return SectionReadsBack(section) && NameReadsBack(name);
}

// Where a key is written: split at its first dot as usual, else as a whole name under the empty
// section, else at a later dot, since a section read from a file may itself hold dots (with "=",
// "#" or ";" after them). False when no line can hold the key.
bool Place(const std::string& key, std::string& section, std::string& name) {
  const size_t first = key.find('.');
  if (Split(key, first, section, name)) return true;
  if (first == std::string::npos) return false;
  if (Split(key, std::string::npos, section, name)) return true;
  for (size_t dot = key.find('.', first + 1); dot != std::string::npos;
       dot = key.find('.', dot + 1)) {
    if (Split(key, dot, section, name)) return true;
  }
  return false;
}

}  // namespace

IniFileConfiguration::IniFileConfiguration(const std::string& path, bool ignoreOpenError) {
  try {
    Load(path, ignoreOpenError);
  } catch (const std::exception&) {
    // A configuration file that cannot be read gives an empty configuration.
  }
}

IniFileConfiguration::~IniFileConfiguration() = default;

void IniFileConfiguration::Read(std::istream& stream) {
  section_.clear();
  MemoryConfiguration::Clear();
  for (;;) {
    int c = Next(stream);
    while (c != kEnd && IsSpace(c)) c = Next(stream);
    if (c == kEnd) return;
    if (c == ';' || c == '#') {
      while (c != kEnd && c != '\n') c = Next(stream);
      continue;
    }
    if (c == '[') {
      std::string section;
      Collect(stream, ']', section);
      section_ = Trim(section);
      continue;
    }
    std::string name;
    std::string value;
    int stop = c;
    if (c != '=') {
      name += static_cast<char>(c);
      stop = Collect(stream, '=', name);
    }
    if (stop == '=') Collect(stream, '\n', value);
    const std::string key = section_.empty() ? Trim(name) : section_ + "." + Trim(name);
    MemoryConfiguration::AddRaw(key, value);
  }
}

void IniFileConfiguration::Write(std::ostream& stream) {
  const auto entries = Snapshot();
  // Checked before anything is written: a line feed would turn a value into lines of its own
  // (new keys or sections) on the next load, and a key that cannot be written as itself would
  // come back renamed, merged into another or not at all.
  struct Line {
    std::string section;
    std::string name;
    const std::vector<std::string>* values;
  };
  std::vector<Line> lines;
  lines.reserve(entries.size());
  for (const auto& [key, values] : entries) {
    if (key.find('\n') != std::string::npos)
      VORLAN_THROW(InvalidArgumentException, "Line break in key", key);
    for (const auto& value : values) {
      if (value.find('\n') != std::string::npos)
        VORLAN_THROW(InvalidArgumentException, "Line break in value of", key);
    }
    Line line{std::string(), std::string(), &values};
    if (Place(key, line.section, line.name)) {
      lines.push_back(std::move(line));
    } else if (!values.empty()) {
      // An empty list writes no line and is lost on reload anyway.
      VORLAN_THROW(InvalidArgumentException, "Key cannot be written as INI", key);
    }
  }
  std::string lastSection;
  for (const Line& line : lines) {
    if (line.section != lastSection) {
      stream << '[' << line.section << "]\n";
      lastSection = line.section;
    }
    for (const auto& value : *line.values) {
      stream << line.name << '=';
      WriteValue(stream, value);
      stream << '\n';
    }
  }
}

}  // namespace Vorlan
