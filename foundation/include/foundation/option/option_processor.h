#pragma once
// Recognises options in the arguments, one argument at a time, in Unix style ("--name",
// "-x", "--" ends the options) or Windows style ("/name"). A value is attached with ":" or "=",
// or, for an option that requires one, taken from the next argument. One processor serves one
// pass over one argument list; the option set must outlive it.
#include <set>
#include <string>

#include "foundation/option/option_set.h"

namespace Vorlan {

class OptionProcessor {
 public:
  explicit OptionProcessor(OptionSet& options);

  void SetUnixStyle(bool unixStyle);
  bool IsUnixStyle() const { return unixStyle_; }

  // True when the argument was taken as an option, as the value of a pending option or as the
  // Unix end marker; `name` gets the recognised option's full name (empty while it waits for
  // its value) and `value` its value. Raises an OptionException on a violation.
  bool Process(const std::string& argument, std::string& name, std::string& value);
  // After the last argument: raises for a required option never given or a value still missing.
  void CheckRequired() const;

 private:
  bool ProcessCommon(const std::string& text, bool isShort, std::string& name,
                     std::string& value);

  OptionSet& options_;
  bool unixStyle_ = true;
  bool ignoreRest_ = false;
  std::set<std::string> specified_;
  std::string pending_;
};

}  // namespace Vorlan
