#include "foundation/option/option_set.h"

#include "foundation/exception/framework_exception.h"

namespace Vorlan {
namespace {
constexpr const char* kSource = "foundation/src/option/option_set";
}

void OptionSet::AddOption(const Option& option) { options_.push_back(option); }

const Option& OptionSet::GetOption(const std::string& name, bool matchShort) const {
  const Option* found = nullptr;
  for (const Option& option : options_) {
    const bool candidate = matchShort ? option.MatchesShort(name) : option.MatchesPartial(name);
    if (!candidate) continue;
    const bool exact = !matchShort && option.MatchesFull(name);
    if (!found) {
      found = &option;
      if (exact) return option;
      continue;
    }
    if (exact) return option;
    throw AmbiguousOptionException(kSource, 89, name);
  }
  if (!found) throw UnknownOptionException(kSource, 99, name);
  return *found;
}

}  // namespace Vorlan
