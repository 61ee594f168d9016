/*
 * Describes one command-line option and extracts its argument from the text given. The setters
 * return the option itself so that calls can be chained. The Matches methods only test whether a
 * text could mean this option; Process repeats the test, checks the argument rules and yields the
 * value. Long names ignore case and may be shortened, while short names must match exactly and
 * carry their argument directly behind them.
 */
#include "foundation/option/option.h"

#include <locale>

#include "foundation/exception/framework_exception.h"

namespace Vorlan {
namespace {

// Exceptions raised here record this fixed file text and fixed line numbers: they are part of
// the texts callers see, so they stay put when the code around them moves.
constexpr const char* kSource = "foundation/src/option/option";

// "out=a:b" gives "out". Without a separator find_first_of returns npos, and substr then keeps the
// whole text.
std::string NamePart(const std::string& text) {
  return text.substr(0, text.find_first_of(":="));
}

char Lower(char c) { return std::tolower(c, std::locale::classic()); }

// `part` is a case-insensitive prefix of `full` (the empty part included).
bool IsAbbreviation(const std::string& part, const std::string& full) {
  if (part.size() > full.size()) return false;
  for (size_t i = 0; i < part.size(); ++i) {
    if (Lower(part[i]) != Lower(full[i])) return false;
  }
  return true;
}

}  // namespace

Option::Option(const std::string& fullName, const std::string& shortName,
               const std::string& description, bool required)
    : shortName_(shortName), fullName_(fullName), description_(description), required_(required) {}

Option& Option::SetRequired(bool required) {
  required_ = required;
  return *this;
}

Option& Option::SetRepeatable(bool repeatable) {
  repeatable_ = repeatable;
  return *this;
}

// Passing false makes the argument optional: Process then accepts the option without one and
// yields an empty value.
Option& Option::SetArgument(bool argumentRequired) {
  takesArgument_ = true;
  argumentRequired_ = argumentRequired;
  return *this;
}

Option& Option::SetCallback(const Callback& callback) {
  callback_ = callback;
  return *this;
}

bool Option::MatchesShort(const std::string& text) const {
  return !text.empty() && !shortName_.empty() && text.compare(0, shortName_.size(), shortName_) == 0;
}

bool Option::MatchesPartial(const std::string& text) const {
  return !text.empty() && IsAbbreviation(NamePart(text), fullName_);
}

bool Option::MatchesFull(const std::string& text) const {
  const std::string part = NamePart(text);
  // Equal length turns the prefix test into a comparison of whole names that ignores case, so
  // "OUTPUT=x" fully matches "output".
  return part.size() == fullName_.size() && IsAbbreviation(part, fullName_);
}

void Option::Process(const std::string& text, std::string& value) const {
  const size_t separator = text.find_first_of(":=");
  const bool hasSeparator = separator != std::string::npos;
  // The long name is tried first. For an option "output" with short name "o", the text "o" is
  // handled here as an abbreviation, while "ofile" falls through to the short form and gives
  // "file".
  if (IsAbbreviation(NamePart(text), fullName_)) {
    if (takesArgument_) {
      if (hasSeparator) {
        // Only the first separator splits, so "out=a:b" gives "a:b".
        value = text.substr(separator + 1);
      } else if (argumentRequired_) {
        VORLAN_THROW_AT(MissingArgumentException, kSource, 191, fullName_ + " requires arg");
      } else {
        value.clear();
      }
    } else if (hasSeparator) {
      VORLAN_THROW_AT(UnexpectedArgumentException, kSource, 204, text);
    } else {
      value.clear();
    }
    return;
  }
  if (MatchesShort(text)) {
    if (!takesArgument_) {
      // An option without an argument must be the short name and nothing more: "vx" is refused for
      // "v".
      if (text.size() != shortName_.size()) VORLAN_THROW_AT(UnexpectedArgumentException, kSource, 223, text);
      value.clear();
    } else if (argumentRequired_ && text.size() == shortName_.size()) {
      VORLAN_THROW_AT(MissingArgumentException, kSource, 217, shortName_ + " requires arg");
    } else {
      // With an optional argument the text may end right here; substr at the end position is valid
      // and gives an empty value.
      value = text.substr(shortName_.size());
    }
    return;
  }
  VORLAN_THROW_AT(UnknownOptionException, kSource, 232, text);
}

}  // namespace Vorlan
