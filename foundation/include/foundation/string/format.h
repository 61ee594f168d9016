#pragma once
// printf-like formatting of a list of `any` values with the standard stream rules in the classic
// locale. A specification is "%" [ "[" index "]" ] flags width precision modifier conversion:
//   flags "-" "+" "0" "#"; width and precision as digits or "*" (an int value);
//   modifiers "l" "L" "h" "?"; conversions b c d i o u x X e E f s z, any other character is
//   written as itself.
// "%d"/"%i" without a modifier take only an int and "%o" "%u" "%x" "%X" only an unsigned: any
// other held type writes nothing and leaves the value for the next specification. With a
// modifier every integer kind is accepted. Elsewhere a value of the wrong type is written as
// "[ERRFMT]". An index beyond the values throws InvalidArgumentException. Stateless: safe on
// any number of threads.
#include <string>
#include <vector>

#include "foundation/string/any.h"

namespace Vorlan {

// Appends to `result`; it is not cleared.
void format(std::string& result, const std::string& fmt, const std::vector<any>& values);
void format(std::string& result, const char* fmt, const std::vector<any>& values);

namespace format_detail {

// Each argument is held as its own type, except that text given as a character array or a C
// string is held as std::string, so "%s" takes string literals.
template <typename T>
any Wrap(const T& value) {
  return any(value);
}
inline any Wrap(const char* value) { return value ? any(std::string(value)) : any(value); }
inline any Wrap(char* value) { return Wrap(static_cast<const char*>(value)); }

template <typename T, typename... Args>
std::vector<any> Pack(const T& value, const Args&... more) {
  std::vector<any> values;
  values.reserve(1 + sizeof...(more));
  values.push_back(Wrap(value));
  (values.push_back(Wrap(more)), ...);
  return values;
}

}  // namespace format_detail

template <typename T, typename... Args>
void format(std::string& result, const std::string& fmt, const T& value, const Args&... more) {
  format(result, fmt, format_detail::Pack(value, more...));
}

template <typename T, typename... Args>
void format(std::string& result, const char* fmt, const T& value, const Args&... more) {
  format(result, fmt, format_detail::Pack(value, more...));
}

template <typename T, typename... Args>
std::string format(const std::string& fmt, const T& value, const Args&... more) {
  std::string result;
  format(result, fmt, format_detail::Pack(value, more...));
  return result;
}

}  // namespace Vorlan
