#include "foundation/option/option_set.h"

#include "foundation/exception/framework_exception.h"

namespace Vorlan {
namespace {
// Exceptions raised here record this fixed file text and fixed line numbers: they are part of
// the texts callers see, so they stay put when the code around them moves.
constexpr const char* kSource = "foundation/src/option/option_set";
}

void OptionSet::AddOption(const Option& option) { options_.push_back(option); }

// An exact long name wins over every abbreviation that it shares, wherever it stands in the
// set, so the walk finishes before two abbreviations count as ambiguous.
const Option& OptionSet::GetOption(const std::string& name, bool matchShort) const {
  const Option* found = nullptr;
  bool ambiguous = false;
  for (const Option& option : options_) {
    const bool candidate = matchShort ? option.MatchesShort(name) : option.MatchesPartial(name);
    if (!candidate) continue;
    if (!matchShort && option.MatchesFull(name)) return option;
    if (found) {
      ambiguous = true;
      if (matchShort) break;
    } else {
      found = &option;
    }
  }
  if (ambiguous) VORLAN_THROW_AT(AmbiguousOptionException, kSource, 89, name);
  if (!found) VORLAN_THROW_AT(UnknownOptionException, kSource, 99, name);
  return *found;
}

}  // namespace Vorlan
