#include "foundation/string/format.h"

#include <cstddef>
#include <cstring>
#include <locale>
#include <sstream>

#include "foundation/exception/framework_exception.h"

namespace Vorlan {
namespace {

// Exceptions raised here record this fixed file text and fixed line numbers: they are part of
// the texts callers see, so they stay put when the code around them moves.
constexpr const char* kSourceFile = "foundation/src/string/format";

constexpr const char* kErrorText = "[ERRFMT]";
// The stream pads and formats numbers in stack buffers of the width and precision's size, so
// larger ones (millions) would overflow the stack or run for ever; they count as a mismatch.
constexpr int kMaxWidth = 4096;
constexpr int kMaxPrecision = 4096;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads decimal digits at fmt[i]; none gives 0. Saturates instead of overflowing.
template <typename Number>
Number ReadNumber(const std::string& fmt, size_t& i, Number limit) {
  Number value = 0;
  for (; i < fmt.size() && IsDigit(fmt[i]); ++i) {
    const Number digit = static_cast<Number>(fmt[i] - '0');
    value = value > (limit - digit) / 10 ? limit : value * 10 + digit;
  }
  return value;
}

// One specification's view of the values: its position moves on as it takes them.
class Values {
 public:
  Values(const std::vector<any>& values, size_t& position) : values_(values), pos_(position) {}

  bool HasNext() const { return pos_ < values_.size(); }
  const any& Peek() const { return values_[pos_]; }
  // A specification that runs past the list is written as a mismatch, never read past the end.
  const any& Take() {
    if (!HasNext()) throw bad_any_cast();
    return values_[pos_++];
  }

 private:
  const std::vector<any>& values_;
  size_t& pos_;
};

// Writes any integer kind; the char kinds as numbers. Unsigned conversions read the char kinds
// as 0 to 255. Returns false for a type that is no integer kind.
bool WriteInteger(std::ostringstream& out, const any& value, bool asUnsigned) {
  const std::type_info& type = value.type();
  if (type == typeid(char)) {
    const char c = any_cast<char>(value);
    if (asUnsigned) {
      out << static_cast<unsigned>(static_cast<unsigned char>(c));
    } else {
      out << static_cast<int>(c);
    }
  } else if (type == typeid(signed char)) {
    const signed char c = any_cast<signed char>(value);
    if (asUnsigned) {
      out << static_cast<unsigned>(static_cast<unsigned char>(c));
    } else {
      out << static_cast<int>(c);
    }
  } else if (type == typeid(unsigned char)) {
    out << static_cast<unsigned>(any_cast<unsigned char>(value));
  } else if (type == typeid(short)) {
    out << any_cast<short>(value);
  } else if (type == typeid(unsigned short)) {
    out << any_cast<unsigned short>(value);
  } else if (type == typeid(int)) {
    out << any_cast<int>(value);
  } else if (type == typeid(unsigned)) {
    out << any_cast<unsigned>(value);
  } else if (type == typeid(long)) {
    out << any_cast<long>(value);
  } else if (type == typeid(unsigned long)) {
    out << any_cast<unsigned long>(value);
  } else if (type == typeid(long long)) {
    out << any_cast<long long>(value);
  } else if (type == typeid(unsigned long long)) {
    out << any_cast<unsigned long long>(value);
  } else if (type == typeid(bool)) {
    out << any_cast<bool>(value);
  } else {
    return false;
  }
  return true;
}

void PrepareStream(std::ostringstream& out, char conversion) {
  switch (conversion) {
    case 'd':
    case 'i': out.setf(std::ios::dec, std::ios::basefield); break;
    case 'o': out.setf(std::ios::oct, std::ios::basefield); break;
    case 'x': out.setf(std::ios::hex, std::ios::basefield); break;
    case 'X':
      out.setf(std::ios::hex, std::ios::basefield);
      out.setf(std::ios::uppercase);
      break;
    case 'e': out.setf(std::ios::scientific, std::ios::floatfield); break;
    case 'E':
      out.setf(std::ios::scientific, std::ios::floatfield);
      out.setf(std::ios::uppercase);
      break;
    case 'f': out.setf(std::ios::fixed, std::ios::floatfield); break;
    default: break;
  }
}

// Integer conversions without a modifier accept one exact type; another type writes nothing and
// leaves the value in place.
template <typename Exact>
void WriteExactOrSkip(std::ostringstream& out, Values& values) {
  if (!values.HasNext()) throw bad_any_cast();
  if (values.Peek().type() != typeid(Exact)) return;
  out << any_cast<Exact>(values.Take());
}

void WriteConversion(std::ostringstream& out, char conversion, char modifier, Values& values) {
  switch (conversion) {
    case 'b': out << any_cast<bool>(values.Take()); break;
    case 'c': out << any_cast<char>(values.Take()); break;
    case 'd':
    case 'i':
      if (modifier) {
        WriteInteger(out, values.Take(), false);
      } else {
        WriteExactOrSkip<int>(out, values);
      }
      break;
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      if (modifier) {
        WriteInteger(out, values.Take(), true);
      } else {
        WriteExactOrSkip<unsigned>(out, values);
      }
      break;
    case 'e':
    case 'E':
    case 'f':
      if (modifier == 'l' || modifier == 'L') {
        out << any_cast<long double>(values.Take());
      } else if (modifier == 'h') {
        out << any_cast<float>(values.Take());
      } else {
        out << any_cast<double>(values.Take());
      }
      break;
    case 's': out << any_cast<std::string>(values.Take()); break;
    case 'z': out << any_cast<std::size_t>(values.Take()); break;
    default: out << conversion; break;
  }
}

// Renders one specification starting at fmt[i] (behind the "%" or the index) and returns the
// position behind it.
size_t FormatOne(std::string& result, const std::string& fmt, size_t i, Values values) {
  const size_t end = fmt.size();
  std::ostringstream out;
  out.imbue(std::locale::classic());
  try {
    bool left = false;
    bool zero = false;
    for (bool flags = true; flags && i < end; ) {
      switch (fmt[i]) {
        case '-': left = true; ++i; break;
        case '+': out.setf(std::ios::showpos); ++i; break;
        case '0': zero = true; ++i; break;
        case '#': out.setf(std::ios::showbase | std::ios::showpoint); ++i; break;
        default: flags = false; break;
      }
    }
    // As in printf, "-" wins over "0".
    if (left) {
      out.setf(std::ios::left, std::ios::adjustfield);
    } else if (zero) {
      out.fill('0');
      out.setf(std::ios::internal, std::ios::adjustfield);
    }

    bool oversized = false;
    int width = 0;
    if (i < end && fmt[i] == '*') {
      ++i;
      width = any_cast<int>(values.Take());
    } else {
      width = ReadNumber<int>(fmt, i, 0x7FFFFFFF);
    }
    if (width > kMaxWidth) {
      oversized = true;
    } else if (width > 0) {
      out.width(width);
    }

    if (i < end && fmt[i] == '.') {
      ++i;
      int precision = 0;
      if (i < end && fmt[i] == '*') {
        ++i;
        precision = any_cast<int>(values.Take());
      } else {
        precision = ReadNumber<int>(fmt, i, 0x7FFFFFFF);
      }
      if (precision > kMaxPrecision) {
        oversized = true;
      } else if (precision >= 0) {
        out.precision(precision);
      }
    }

    char modifier = 0;
    if (i < end && std::strchr("lLh?", fmt[i]) != nullptr && fmt[i] != '\0') modifier = fmt[i++];

    if (i < end) {
      const char conversion = fmt[i++];
      if (oversized) {
        // The whole specification is the mismatch: its value is taken, whatever its type.
        if (std::strchr("bcdiouxXeEfsz", conversion) != nullptr && values.HasNext()) values.Take();
        throw bad_any_cast();
      }
      PrepareStream(out, conversion);
      WriteConversion(out, conversion, modifier, values);
    }
  } catch (const bad_any_cast&) {
    out << kErrorText;
  } catch (...) {
    result += out.str();
    throw;
  }
  result += out.str();
  return i;
}

}  // namespace

void format(std::string& result, const std::string& fmt, const std::vector<any>& values) {
  const size_t end = fmt.size();
  size_t sequential = 0;
  size_t i = 0;
  while (i < end) {
    if (fmt[i] != '%') {
      result += fmt[i++];
      continue;
    }
    if (i + 1 == end) break;
    if (fmt[i + 1] == '[') {
      i += 2;
      size_t index = ReadNumber<size_t>(fmt, i, static_cast<size_t>(-1));
      if (i < end && fmt[i] == ']') ++i;
      if (index >= values.size()) {
        VORLAN_THROW_AT(InvalidArgumentException, kSourceFile, 433,
                        "Format argument index out of range", fmt);
      }
      i = FormatOne(result, fmt, i, Values(values, index));
    } else if (sequential < values.size()) {
      i = FormatOne(result, fmt, i + 1, Values(values, sequential));
    } else {
      result += fmt[i + 1];
      i += 2;
    }
  }
}

void format(std::string& result, const char* fmt, const std::vector<any>& values) {
  format(result, std::string(fmt ? fmt : ""), values);
}

}  // namespace Vorlan
