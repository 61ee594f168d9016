/*
 * Turns command-line arguments, passed to Process one at a time and in order, into option names
 * and values. An option whose required argument is not attached is remembered in pending_, and the
 * next call supplies the argument. Call CheckRequired after the last argument, since only then are
 * missing options and a still pending argument known.
 */
#include "foundation/option/option_processor.h"

#include "foundation/exception/framework_exception.h"

namespace Vorlan {
namespace {
// Exceptions raised here record this fixed file text and fixed line numbers: they are part of
// the texts callers see, so they stay put when the code around them moves.
constexpr const char* kSource = "foundation/src/option/option_processor";
}

OptionProcessor::OptionProcessor(OptionSet& options) : options_(options) {}

void OptionProcessor::SetUnixStyle(bool unixStyle) { unixStyle_ = unixStyle; }

// False means that the argument is not an option. True with an empty name means that it was
// consumed but yields nothing yet, as with "--" or an option waiting for its argument.
bool OptionProcessor::Process(const std::string& argument, std::string& name,
                              std::string& value) {
  name.clear();
  value.clear();
  if (ignoreRest_) return false;
  // This comes before the prefix tests, so a pending option takes the next argument even if it
  // looks like "-x".
  if (!pending_.empty()) return ProcessCommon(argument, false, name, value);
  if (!unixStyle_) {
    if (argument.empty() || argument[0] != '/') return false;
    return ProcessCommon(argument.substr(1), false, name, value);
  }
  if (argument.size() < 2 || argument[0] != '-') return false;
  if (argument[1] != '-') return ProcessCommon(argument.substr(1), true, name, value);
  if (argument.size() == 2) {
    ignoreRest_ = true;
    return true;
  }
  return ProcessCommon(argument.substr(2), false, name, value);
}

bool OptionProcessor::ProcessCommon(const std::string& text, bool isShort, std::string& name,
                                    std::string& value) {
  if (!pending_.empty()) {
    const Option& option = options_.GetOption(pending_, false);
    pending_.clear();
    // Rebuilding the long form sends the argument through the usual path: "a=b" for "output"
    // becomes "output=a=b" and yields "a=b".
    option.Process(option.GetFullName() + "=" + text, value);
    name = option.GetFullName();
    return true;
  }
  if (text.empty()) VORLAN_THROW_AT(EmptyOptionException, kSource, 119);
  const Option& option = options_.GetOption(text, isShort);
  const std::string& fullName = option.GetFullName();
  if (specified_.count(fullName) != 0 && !option.IsRepeatable()) {
    VORLAN_THROW_AT(DuplicateOptionException, kSource, 124, fullName);
  }
  // Recording the full name makes "--out" and "--output" count as the same option.
  specified_.insert(fullName);
  if (option.IsArgumentRequired()) {
    const bool attached = isShort ? text != option.GetShortName()
                                  : text.find_first_of(":=") != std::string::npos;
    if (!attached) {
      pending_ = fullName;
      return true;
    }
  }
  option.Process(text, value);
  name = fullName;
  return true;
}

void OptionProcessor::CheckRequired() const {
  for (const Option& option : options_) {
    if (option.IsRequired() && specified_.count(option.GetFullName()) == 0) {
      VORLAN_THROW_AT(MissingOptionException, kSource, 50, option.GetFullName());
    }
  }
  if (!pending_.empty()) {
    std::string value;
    // The pending name has no separator and its option requires an argument, so Process throws
    // MissingArgumentException.
    options_.GetOption(pending_, false).Process(pending_, value);
  }
}

}  // namespace Vorlan
