#pragma once
// The options the application and its subsystems define, in definition order.
#include <string>
#include <vector>

#include "foundation/option/option.h"

namespace Vorlan {

class OptionSet {
 public:
  using const_iterator = std::vector<Option>::const_iterator;

  OptionSet() = default;

  void AddOption(const Option& option);

  const_iterator begin() const { return options_.begin(); }
  const_iterator end() const { return options_.end(); }
  size_t size() const { return options_.size(); }
  bool empty() const { return options_.empty(); }

  // The option the name stands for: by short name with `matchShort`, else by full name or an
  // abbreviation, where an exact full name wins. Raises AmbiguousOptionException or
  // UnknownOptionException.
  const Option& GetOption(const std::string& name, bool matchShort) const;

 private:
  std::vector<Option> options_;
};

}  // namespace Vorlan
