#pragma once
// One command-line option: a short name matched case-sensitively as a prefix of the text after
// "-", and a full name matched case-insensitively, abbreviations allowed. A recognised option is
// reported under its full name. A plain value, built by the option hooks before parsing.
#include <functional>
#include <string>

namespace Vorlan {

class Option {
 public:
  using Callback = std::function<void(const std::string& name, const std::string& value)>;

  Option() = default;
  Option(const std::string& fullName, const std::string& shortName,
         const std::string& description = std::string(), bool required = false);

  Option& SetRequired(bool required);
  Option& SetRepeatable(bool repeatable);
  // Accepts a value; with `argumentRequired` the value must be given, attached or as the
  // next argument.
  Option& SetArgument(bool argumentRequired = true);
  Option& SetCallback(const Callback& callback);

  const std::string& GetShortName() const { return shortName_; }
  const std::string& GetFullName() const { return fullName_; }
  const std::string& GetDescription() const { return description_; }
  bool IsRequired() const { return required_; }
  bool IsRepeatable() const { return repeatable_; }
  bool TakesArgument() const { return takesArgument_; }
  bool IsArgumentRequired() const { return argumentRequired_; }
  Callback GetCallback() const { return callback_; }

  // The text begins with the (non-empty) short name.
  bool MatchesShort(const std::string& text) const;
  // The text's name part (up to the first ":" or "=") abbreviates the full name.
  bool MatchesPartial(const std::string& text) const;
  // The text's name part is the full name, in any letter case.
  bool MatchesFull(const std::string& text) const;
  // Checks the argument rules on the text and extracts the value; raises an OptionException.
  void Process(const std::string& text, std::string& value) const;

 private:
  std::string shortName_;
  std::string fullName_;
  std::string description_;
  bool required_ = false;
  bool repeatable_ = false;
  bool takesArgument_ = false;
  bool argumentRequired_ = false;
  Callback callback_;
};

}  // namespace Vorlan
