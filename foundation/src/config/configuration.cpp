/*
 * Turns stored text into typed values and typed values into text, on top of raw operations that
 * subclasses supply. Apart from GetRawString, a getter fetches the raw text, replaces "${name}" by
 * the value of that key, and only then parses the result. Setters do not expand, so references are
 * stored as written and resolved anew at each read. The overloads with a default run the throwing
 * getter and turn chosen exceptions into the default.
 */
#include "foundation/config/configuration.h"

#include <functional>
#include <sstream>
#include <stdexcept>

#include "foundation/exception/framework_exception.h"
#include "foundation/string/string_convert.h"

namespace Vorlan {
namespace {

// The text itself is level 1, and a value reached through a reference is one level deeper. In a
// chain of "${k1}", k1 = "${k2}" and so on, k9 is expanded at level 10, while k10 would be level
// 11 and throws, even if it is plain text.
constexpr int kMaxExpandDepth = 10;

// Standard formatted extraction; a leading "0x" switches to hexadecimal. What follows the
// number is not checked, so "12abc" reads as 12.
template <typename T>
T ParseNumber(const std::string& text) {
  std::istringstream stream(text);
  // Without the prefix the stream reads decimal, so "010" gives 10 while "0x1F" gives 31.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    stream >> std::hex;
  }
  T value{};
  stream >> value;
  // Extraction fails on an empty text, on one that does not start with a number, and on a number
  // outside the range of T, such as 3000000000 for an int.
  if (stream.fail() || stream.bad()) VORLAN_THROW(SyntaxException, "Not a number", text);
  return value;
}

template <typename T>
std::string NumberText(T value) {
  // A double is written with six decimals: 0.5 becomes "0.500000".
  return std::to_string(value);
}

template <typename T, typename ToText>
std::vector<std::string> Texts(const std::vector<T>& values, ToText toText) {
  std::vector<std::string> texts;
  texts.reserve(values.size());
  for (const auto& value : values) texts.push_back(toText(value));
  return texts;
}

// Used for arrays and AddBool, while SetBool writes "yes" or "no"; ParseBool knows both forms.
const char* BoolDigit(bool value) { return value ? "1" : "0"; }

// What a getter with a default turns into its default, by kind:
//   numbers: every std::exception (a missing key, a text that is not a number, references
//            nested too deep); exceptions of other types pass
//   GetBool: NotFoundException and SyntaxException; a circular reference and a digit text out of
//            range (std::out_of_range) pass, as does everything else
//   strings: NotFoundException only
template <typename... Absorbed, typename Getter, typename T>
T Or(Getter get, const T& defaultValue) {
  try {
    return get();
  } catch (const std::exception& e) {
    // The cast also matches classes derived from a listed type, so listing std::exception absorbs
    // whatever was caught here. The bare throw passes on the original object with its own type.
    if ((... || (dynamic_cast<const Absorbed*>(&e) != nullptr))) return defaultValue;
    throw;
  }
}

// The depth limit alone lets a few short values fan out to gigabytes (ten keys, each naming the
// next ten times), so one expansion also has a budget of references found and bytes they bring.
constexpr size_t kMaxExpandReferences = 10000;
constexpr size_t kMaxExpandBytes = 16 << 20;

// What one expansion has used so far. It is passed by reference through the whole recursion,
// whereas the depth is a copy for each level, so references standing side by side add up here but
// not in the depth.
struct ExpansionBudget {
  size_t references = 0;
  size_t bytes = 0;
};

using RawLookup = std::function<bool(const std::string&, std::string&)>;

[[noreturn]] void TooManyReferences() {
  VORLAN_THROW(CircularReferenceException, "Too many property references encountered");
}

std::string ExpandText(const std::string& text, int depth, ExpansionBudget& budget,
                       const RawLookup& lookup) {
  ++depth;
  // Cycles are not looked for as such: with a = "${a}" the same value is expanded again one level
  // deeper each time, until this limit ends it.
  if (depth > kMaxExpandDepth) TooManyReferences();
  std::string result;
  result.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    // Only "${" opens a reference; a "$" before anything else, or at the end of the text, is
    // copied as it is.
    if (c != '$' || pos + 1 >= text.size() || text[pos + 1] != '{') {
      result += c;
      ++pos;
      continue;
    }
    const size_t nameStart = pos + 2;
    const size_t close = text.find('}', nameStart);
    // The first "}" ends the name, so names do not nest: in "${a${b}}" the name is "a${b" and the
    // last "}" is plain text. Without a closing brace the whole rest of the text is the name.
    const std::string name =
        text.substr(nameStart, close == std::string::npos ? std::string::npos : close - nameStart);
    pos = close == std::string::npos ? text.size() : close + 1;
    std::string value;
    if (lookup(name, value)) {
      // Counts the stored length, before the value's own references are expanded, and again for
      // each use: a 100-byte value used three times costs 300. The check comes before the
      // recursion, so an expansion over budget stops without going deeper. Reference 10000 still
      // passes and 10001 throws.
      budget.bytes += value.size();
      if (++budget.references > kMaxExpandReferences || budget.bytes > kMaxExpandBytes)
        TooManyReferences();
      // The value is expanded on its own and the result is not scanned again. With a = "$", the
      // text "${a}{b}" therefore gives "${b}" literally and b is not looked up.
      result += ExpandText(value, depth, budget, lookup);
    } else {
      // An unknown name is no error: the reference is put back, with a closing brace even if it
      // had none, so "${a" comes out as "${a}".
      result += "${" + name + "}";
    }
  }
  return result;
}

}  // namespace

Configuration::~Configuration() = default;

bool Configuration::Has(const std::string& key) const {
  std::vector<std::string> scratch;
  // Nothing is expanded or parsed, so a key whose text would make a typed getter throw still
  // counts as present.
  return GetRawArray(key, scratch);
}

int Configuration::ParseInt(const std::string& text) { return ParseNumber<int>(text); }
unsigned Configuration::ParseUInt(const std::string& text) { return ParseNumber<unsigned>(text); }
int64_t Configuration::ParseInt64(const std::string& text) { return ParseNumber<int64_t>(text); }
uint64_t Configuration::ParseUInt64(const std::string& text) { return ParseNumber<uint64_t>(text); }
double Configuration::ParseDouble(const std::string& text) { return ParseNumber<double>(text); }

bool Configuration::ParseBool(const std::string& text) {
  // A number is false only when it is zero: "00" gives false and "2" gives true.
  if (!text.empty() && IsAllDigits(text)) return std::stoi(text) != 0;  // may raise out_of_range
  for (const char* word : {"true", "yes", "on"}) {
    if (ICompareAt(text, 0, text.size(), word) == 0) return true;
  }
  for (const char* word : {"false", "no", "off"}) {
    if (ICompareAt(text, 0, text.size(), word) == 0) return false;
  }
  VORLAN_THROW(SyntaxException, "Cannot convert to boolean", text);
}

std::string Configuration::GetString(const std::string& key) const {
  std::string value;
  if (!GetRaw(key, value)) VORLAN_THROW(NotFoundException, key);
  return ExpandRecursive(value, 0);
}

std::string Configuration::GetString(const std::string& key,
                                     const std::string& defaultValue) const {
  // The default comes back as given; references inside it are not expanded.
  return Or<NotFoundException>([&] { return GetString(key); }, defaultValue);
}

std::string Configuration::GetRawString(const std::string& key) const {
  std::string value;
  if (!GetRaw(key, value)) VORLAN_THROW(NotFoundException, key);
  return value;
}

std::string Configuration::GetRawString(const std::string& key,
                                        const std::string& defaultValue) const {
  return Or<NotFoundException>([&] { return GetRawString(key); }, defaultValue);
}

// Because expansion comes before parsing, a number can be pieced together: with base = "80", the
// text "${base}1" reads as 801.
int Configuration::GetInt(const std::string& key) const { return ParseInt(GetString(key)); }
int Configuration::GetInt(const std::string& key, int defaultValue) const {
  return Or<std::exception>([&] { return GetInt(key); }, defaultValue);
}
unsigned Configuration::GetUInt(const std::string& key) const { return ParseUInt(GetString(key)); }
unsigned Configuration::GetUInt(const std::string& key, unsigned defaultValue) const {
  return Or<std::exception>([&] { return GetUInt(key); }, defaultValue);
}
int64_t Configuration::GetInt64(const std::string& key) const { return ParseInt64(GetString(key)); }
int64_t Configuration::GetInt64(const std::string& key, int64_t defaultValue) const {
  return Or<std::exception>([&] { return GetInt64(key); }, defaultValue);
}
uint64_t Configuration::GetUInt64(const std::string& key) const {
  return ParseUInt64(GetString(key));
}
uint64_t Configuration::GetUInt64(const std::string& key, uint64_t defaultValue) const {
  return Or<std::exception>([&] { return GetUInt64(key); }, defaultValue);
}
double Configuration::GetDouble(const std::string& key) const {
  return ParseDouble(GetString(key));
}
double Configuration::GetDouble(const std::string& key, double defaultValue) const {
  return Or<std::exception>([&] { return GetDouble(key); }, defaultValue);
}

bool Configuration::GetBool(const std::string& key) const { return ParseBool(GetString(key)); }

bool Configuration::GetBool(const std::string& key, bool defaultValue) const {
  return Or<NotFoundException, SyntaxException>([&] { return GetBool(key); }, defaultValue);
}

// A missing key gives an empty vector, not an exception. Each element is expanded with a depth and
// a budget of its own. One element that cannot be expanded or parsed throws out of the whole call,
// and the elements already read are lost.
template <typename T, typename Parse>
std::vector<T> Configuration::GetArray(const std::string& key, Parse parse) const {
  std::vector<std::string> texts;
  std::vector<T> values;
  if (!GetRawArray(key, texts)) return values;
  values.reserve(texts.size());
  for (const auto& text : texts) values.push_back(parse(ExpandRecursive(text, 0)));
  return values;
}

std::vector<int> Configuration::GetIntArray(const std::string& key) const {
  return GetArray<int>(key, ParseInt);
}
std::vector<unsigned> Configuration::GetUIntArray(const std::string& key) const {
  return GetArray<unsigned>(key, ParseUInt);
}
std::vector<int64_t> Configuration::GetInt64Array(const std::string& key) const {
  return GetArray<int64_t>(key, ParseInt64);
}
std::vector<uint64_t> Configuration::GetUInt64Array(const std::string& key) const {
  return GetArray<uint64_t>(key, ParseUInt64);
}
std::vector<double> Configuration::GetDoubleArray(const std::string& key) const {
  return GetArray<double>(key, ParseDouble);
}
std::vector<bool> Configuration::GetBoolArray(const std::string& key) const {
  return GetArray<bool>(key, ParseBool);
}
std::vector<std::string> Configuration::GetStringArray(const std::string& key) const {
  // Strings need no parsing, but their references are still expanded by GetArray.
  return GetArray<std::string>(key, [](std::string text) { return text; });
}

void Configuration::SetInt(const std::string& key, int value) { SetRaw(key, NumberText(value)); }
void Configuration::SetUInt(const std::string& key, unsigned value) {
  SetRaw(key, NumberText(value));
}
void Configuration::SetInt64(const std::string& key, int64_t value) {
  SetRaw(key, NumberText(value));
}
void Configuration::SetUInt64(const std::string& key, uint64_t value) {
  SetRaw(key, NumberText(value));
}
void Configuration::SetDouble(const std::string& key, double value) {
  SetRaw(key, NumberText(value));
}
void Configuration::SetBool(const std::string& key, bool value) {
  SetRaw(key, value ? "yes" : "no");
}
void Configuration::SetString(const std::string& key, const std::string& value) {
  SetRaw(key, value);
}

// The array setters convert the elements first and then store them with a single SetRawArray call,
// so a FileConfiguration saves once per array and not once per element.
void Configuration::SetIntArray(const std::string& key, const std::vector<int>& values) {
  SetRawArray(key, Texts(values, NumberText<int>));
}
void Configuration::SetUIntArray(const std::string& key, const std::vector<unsigned>& values) {
  SetRawArray(key, Texts(values, NumberText<unsigned>));
}
void Configuration::SetInt64Array(const std::string& key, const std::vector<int64_t>& values) {
  SetRawArray(key, Texts(values, NumberText<int64_t>));
}
void Configuration::SetUInt64Array(const std::string& key, const std::vector<uint64_t>& values) {
  SetRawArray(key, Texts(values, NumberText<uint64_t>));
}
void Configuration::SetDoubleArray(const std::string& key, const std::vector<double>& values) {
  SetRawArray(key, Texts(values, NumberText<double>));
}
void Configuration::SetBoolArray(const std::string& key, const std::vector<bool>& values) {
  SetRawArray(key, Texts(values, BoolDigit));
}
void Configuration::SetStringArray(const std::string& key, const std::vector<std::string>& values) {
  SetRawArray(key, values);
}

void Configuration::AddInt(const std::string& key, int value) { AddRaw(key, NumberText(value)); }
void Configuration::AddUInt(const std::string& key, unsigned value) {
  AddRaw(key, NumberText(value));
}
void Configuration::AddInt64(const std::string& key, int64_t value) {
  AddRaw(key, NumberText(value));
}
void Configuration::AddUInt64(const std::string& key, uint64_t value) {
  AddRaw(key, NumberText(value));
}
void Configuration::AddDouble(const std::string& key, double value) {
  AddRaw(key, NumberText(value));
}
void Configuration::AddBool(const std::string& key, bool value) { AddRaw(key, BoolDigit(value)); }
void Configuration::AddString(const std::string& key, const std::string& value) {
  AddRaw(key, value);
}

void Configuration::Keys(const std::string& key, std::vector<std::string>& out) const {
  out.clear();
  Enumerate(key, out);
}

// The empty key asks for the top level; a ConfigurationView translates it to its prefix and so
// lists what lies below that.
void Configuration::Keys(std::vector<std::string>& out) const { Keys(std::string(), out); }

void Configuration::Remove(const std::string& key) { RemoveRaw(key); }

// The text need not be stored anywhere; its names are looked up in this configuration.
std::string Configuration::Expand(const std::string& text) const {
  return ExpandRecursive(text, 0);
}

std::string Configuration::ExpandRecursive(const std::string& text, int depth) const {
  ExpansionBudget budget;
  // Names go through the object's own GetRaw, so in a ConfigurationView a reference is tried under
  // the prefix first and then as a full key of the target.
  const RawLookup lookup = [this](const std::string& name, std::string& value) {
    return GetRaw(name, value);
  };
  return ExpandText(text, depth, budget, lookup);
}

// The base class keeps no listeners, so these four operations throw instead of accepting a
// listener that would not be called.
int Configuration::AddChangeListener(const std::string&, ChangeListener) {
  VORLAN_THROW(NotImplementedException);
}
void Configuration::RemoveChangeListener(int) { VORLAN_THROW(NotImplementedException); }
void Configuration::RemoveAllChangeListeners() { VORLAN_THROW(NotImplementedException); }
void Configuration::RemoveChangeListeners(const std::string&) {
  VORLAN_THROW(NotImplementedException);
}

}  // namespace Vorlan
