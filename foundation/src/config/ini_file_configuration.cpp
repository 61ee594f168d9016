#include "foundation/config/ini_file_configuration.h"

#include <istream>
#include <ostream>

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

bool HasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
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
  // Checked before anything is written: a line break would turn a value into lines of its own
  // (new keys or sections) on the next load.
  for (const auto& [key, values] : entries) {
    if (HasLineBreak(key)) VORLAN_THROW(InvalidArgumentException, "Line break in key", key);
    for (const auto& value : values) {
      if (HasLineBreak(value))
        VORLAN_THROW(InvalidArgumentException, "Line break in value of", key);
    }
  }
  std::string lastSection;
  for (const auto& [key, values] : entries) {
    const size_t dot = key.find('.');
    const std::string section = dot == std::string::npos ? std::string() : key.substr(0, dot);
    const std::string name = dot == std::string::npos ? key : key.substr(dot + 1);
    if (section != lastSection) {
      stream << '[' << section << "]\n";
      lastSection = section;
    }
    for (const auto& value : values) stream << name << '=' << value << '\n';
  }
}

}  // namespace Vorlan
