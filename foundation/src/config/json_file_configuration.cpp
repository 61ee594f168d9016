#include "foundation/config/json_file_configuration.h"

#include <json/json.h>

#include <cstdint>
#include <cstring>
#include <istream>
#include <iterator>
#include <map>
#include <ostream>
#include <set>
#include <vector>

#include "foundation/exception/framework_exception.h"

namespace Vorlan {
namespace {

// Exceptions raised here record this fixed file text and fixed line numbers: they are part of
// the texts callers see, so they stay put when the code around them moves.
constexpr const char* kSourceFile = "foundation/src/config/json_file_configuration";

std::string JoinKey(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "." + name;
}

// Scalars become one-element lists, null the empty text, arrays value lists. An element that
// is itself an array or object makes asString raise.
void Flatten(MemoryConfiguration& target, const Json::Value& object, const std::string& prefix) {
  for (const auto& name : object.getMemberNames()) {
    const Json::Value& member = object[name];
    const std::string key = JoinKey(prefix, name);
    switch (member.type()) {
      case Json::nullValue:
        target.MemoryConfiguration::SetRaw(key, std::string());
        break;
      case Json::arrayValue: {
        if (member.empty()) break;
        std::vector<std::string> values;
        values.reserve(member.size());
        for (const auto& element : member) values.push_back(element.asString());
        target.MemoryConfiguration::SetRawArray(key, values);
        break;
      }
      case Json::objectValue:
        Flatten(target, member, key);
        break;
      default:
        target.MemoryConfiguration::SetRaw(key, member.asString());
        break;
    }
  }
}

using Entries = std::map<std::string, std::vector<std::string>>;

bool HasKeysBelow(const Entries& entries, const std::string& childPrefix) {
  auto it = entries.lower_bound(childPrefix);
  return it != entries.end() && it->first.compare(0, childPrefix.size(), childPrefix) == 0;
}

// Deeper nesting than this is written as one member name holding the rest of the key, which
// reads back as the same key: a key of thousands of segments would otherwise exceed the JSON
// reader's depth limit on the next load (losing the whole file) or the stack while nesting.
constexpr int kMaxNesting = 64;

// One element as a plain string, several as an array; an empty list stores nothing.
void StoreValues(Json::Value& object, const std::string& name,
                 const std::vector<std::string>& values) {
  if (values.size() == 1) {
    object[name] = values.front();
  } else if (values.size() > 1) {
    Json::Value array(Json::arrayValue);
    for (const auto& value : values) array.append(value);
    object[name] = array;
  }
}

// Every key that begins with `childPrefix`, each under the rest of its key as one member name.
void StoreFlat(Json::Value& result, const Entries& entries, const std::string& childPrefix) {
  for (auto it = entries.lower_bound(childPrefix);
       it != entries.end() && it->first.compare(0, childPrefix.size(), childPrefix) == 0; ++it) {
    StoreValues(result, it->first.substr(childPrefix.size()), it->second);
  }
}

// Nests the keys that begin with `childPrefix` ("" at the root, else a key and "."); a name with
// children is written as an object and its own value lost. Walks full keys of one snapshot, not
// views, so empty segments ("a.", "a..b") still descend instead of revisiting a level.
Json::Value Nest(const Entries& entries, const std::string& childPrefix, int depth) {
  Json::Value result;
  if (depth >= kMaxNesting) {
    StoreFlat(result, entries, childPrefix);
    return result;
  }
  std::set<std::string> seen;
  for (auto it = entries.lower_bound(childPrefix);
       it != entries.end() && it->first.compare(0, childPrefix.size(), childPrefix) == 0; ++it) {
    const size_t end = it->first.find('.', childPrefix.size());
    std::string name = it->first.substr(
        childPrefix.size(), end == std::string::npos ? std::string::npos : end - childPrefix.size());
    if (!seen.insert(name).second) continue;
    const std::string key = childPrefix + name;
    if (HasKeysBelow(entries, key + ".")) {
      if (key.empty()) {
        // Nested under an empty root name, ".s" would read back as "s": these keys go whole.
        StoreFlat(result, entries, key);
        continue;
      }
      Json::Value nested = Nest(entries, key + ".", depth + 1);
      if (!nested.empty()) result[name] = nested;
      continue;
    }
    const auto found = entries.find(key);
    if (found != entries.end()) StoreValues(result, name, found->second);
  }
  return result;
}

// The length of the well-formed UTF-8 sequence at text[i], or 0 (overlong forms, surrogates and
// code points above 10FFFF are not well-formed).
size_t Utf8Length(const std::string& text, size_t i, uint32_t& codePoint) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - i < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    const unsigned char next = byte(i + k);
    if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return 0;
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  return length;
}

void AppendUnit(std::string& out, uint32_t unit) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// The JSON library's escaping (non-ASCII as \u units), applied to the whole text, NUL bytes
// included. A byte that is not part of well-formed UTF-8 has no escape that reads back as that
// byte, so it is written as it is: the reader copies it back unchanged.
std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          AppendUnit(out, byte);
        } else if (byte < 0x80) {
          out += c;
        } else {
          uint32_t codePoint = 0;
          const size_t length = Utf8Length(text, i, codePoint);
          if (length == 0) {
            out += c;
          } else if (codePoint < 0x10000) {
            AppendUnit(out, codePoint);
          } else {
            codePoint -= 0x10000;
            AppendUnit(out, 0xD800 + ((codePoint >> 10) & 0x3FF));
            AppendUnit(out, 0xDC00 + (codePoint & 0x3FF));
          }
          if (length > 1) i += length - 1;
        }
        break;
    }
    ++i;
  }
  out += '"';
  return out;
}

// The layout of the JSON library's styled stream writer (tab indentation, short arrays of
// strings on one line), with every string escaped by Quote: the library's writer cuts member
// names at a NUL byte and replaces bytes that are not UTF-8.
class StyledWriter {
 public:
  std::string Write(const Json::Value& root) {
    out_.clear();
    indent_.clear();
    indented_ = true;
    WriteValue(root);
    out_ += '\n';
    return out_;
  }

 private:
  static constexpr size_t kRightMargin = 74;

  void WriteValue(const Json::Value& value) {
    switch (value.type()) {
      case Json::stringValue: {
        const char* begin = nullptr;
        const char* end = nullptr;
        value.getString(&begin, &end);
        out_ += Quote(std::string(begin, end));
        break;
      }
      case Json::arrayValue: WriteArray(value); break;
      case Json::objectValue: WriteObject(value); break;
      default: out_ += "null"; break;  // Nest makes nothing else
    }
  }

  void WriteObject(const Json::Value& object) {
    const std::vector<std::string> names = object.getMemberNames();
    if (names.empty()) {
      out_ += "{}";
      return;
    }
    WriteWithIndent("{");
    indent_ += '\t';
    for (size_t k = 0; k < names.size(); ++k) {
      WriteWithIndent(Quote(names[k]));
      out_ += " : ";
      WriteValue(object[names[k]]);
      if (k + 1 < names.size()) out_ += ',';
    }
    indent_.pop_back();
    WriteWithIndent("}");
  }

  void WriteArray(const Json::Value& array) {
    std::vector<std::string> items;
    for (const auto& element : array) items.push_back(Quote(element.asString()));
    if (items.empty()) {
      out_ += "[]";
      return;
    }
    bool multiLine = items.size() * 3 >= kRightMargin;
    if (!multiLine) {
      size_t length = 4 + (items.size() - 1) * 2;
      for (const auto& item : items) length += item.size();
      multiLine = length >= kRightMargin;
    }
    if (!multiLine) {
      out_ += "[ ";
      for (size_t k = 0; k < items.size(); ++k) out_ += (k ? ", " : "") + items[k];
      out_ += " ]";
      return;
    }
    WriteWithIndent("[");
    indent_ += '\t';
    for (size_t k = 0; k < items.size(); ++k) {
      WriteWithIndent(items[k]);
      if (k + 1 < items.size()) out_ += ',';
    }
    indent_.pop_back();
    WriteWithIndent("]");
  }

  void WriteWithIndent(const std::string& text) {
    if (!indented_) out_ += '\n' + indent_;
    out_ += text;
    indented_ = false;
  }

  std::string out_;
  std::string indent_;
  bool indented_ = true;
};

// The JSON reader stops after the root value and ignores what follows it; the text after the
// root must be blanks and comments only, or a later save would drop it. The reader has accepted
// the text, so the root is well-formed. Returns where the unexpected text starts, or npos.
size_t SkipBlanks(const std::string& text, size_t i) {
  while (i < text.size()) {
    const char c = text[i];
    // The reader ends the text at a NUL byte; NUL padding behind the root is no content.
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0') {
      ++i;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const size_t close = text.find("*/", i + 2);
      if (close == std::string::npos) return i;
      i = close + 2;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      const size_t lineEnd = text.find_first_of("\r\n", i + 2);
      i = lineEnd == std::string::npos ? text.size() : lineEnd;
    } else {
      break;
    }
  }
  return i;
}

size_t SkipString(const std::string& text, size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

size_t ExtraTextAt(const std::string& text) {
  size_t i = SkipBlanks(text, 0);
  if (i >= text.size()) return std::string::npos;
  const char first = text[i];
  if (first == '{' || first == '[') {
    size_t depth = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '"') {
        i = SkipString(text, i);
        continue;
      }
      if (c == '/') {
        const size_t after = SkipBlanks(text, i);
        i = after == i ? i + 1 : after;
        continue;
      }
      ++i;
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        break;
      }
    }
  } else if (first == '"') {
    i = SkipString(text, i);
  } else {
    // A literal is its word; a number ends at the first character that cannot continue it.
    size_t length = 0;
    for (const char* word : {"null", "true", "false"}) {
      if (text.compare(i, std::strlen(word), word) == 0) length = std::strlen(word);
    }
    if (length > 0) {
      i += length;
    } else {
      while (i < text.size() && text[i] != '\0' && std::strchr("0123456789+-.eE", text[i])) ++i;
    }
  }
  const size_t rest = SkipBlanks(text, i);
  return rest >= text.size() ? std::string::npos : rest;
}

std::string LocationOf(const std::string& text, size_t position) {
  size_t line = 1;
  size_t lineStart = 0;
  for (size_t k = 0; k < position; ++k) {
    if (text[k] == '\n') {
      ++line;
      lineStart = k + 1;
    }
  }
  return "Line " + std::to_string(line) + ", Column " + std::to_string(position - lineStart + 1);
}

}  // namespace

JsonFileConfiguration::JsonFileConfiguration(const std::string& path, bool ignoreOpenError) {
  try {
    Load(path, ignoreOpenError);
  } catch (const std::exception&) {
    // A configuration file that cannot be read gives an empty configuration.
  }
}

JsonFileConfiguration::~JsonFileConfiguration() = default;

void JsonFileConfiguration::Read(std::istream& stream) {
  MemoryConfiguration::Clear();
  const std::string text{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
  Json::Reader reader;
  Json::Value root;
  if (!reader.parse(text.data(), text.data() + text.size(), root, true)) {
    VORLAN_THROW_AT(SyntaxException, kSourceFile, 53,
                          "json can't parse:" + reader.getFormattedErrorMessages());
  }
  const size_t extra = ExtraTextAt(text);
  if (extra != std::string::npos) {
    VORLAN_THROW_AT(SyntaxException, kSourceFile, 53,
                          "json can't parse:* " + LocationOf(text, extra) +
                              "\n  Extra non-whitespace after JSON value.\n");
  }
  Flatten(*this, root, std::string());
}

void JsonFileConfiguration::Write(std::ostream& stream) {
  stream << StyledWriter().Write(Nest(Snapshot(), std::string(), 0));
}

}  // namespace Vorlan
