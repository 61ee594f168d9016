/*
 * Presents several named configurations as one view that can be read but not written. GetRaw,
 * GetRawArray and Enumerate ask Choose for a single configuration and forward the key to that one
 * alone, so results are never merged. Switch sets the preferred name, while Add and
 * RemoveConfiguration change the set to choose from. The raw write methods throw; to change a
 * value, write to the member configuration that Get returns.
 */
#include "foundation/config/switch_configuration.h"

#include "foundation/exception/framework_exception.h"

namespace Vorlan {
namespace {

// Exceptions raised here record this fixed file text and fixed line numbers: they are part of
// the texts callers see, so they stay put when the code around them moves.
constexpr const char* kSourceFile = "foundation/src/config/switch_configuration";
constexpr const char* kMustNotModify = "SwitchConfiguration Mustn't Modify";

}  // namespace

SwitchConfiguration::SwitchConfiguration(const std::string& defaultName, bool matchNameInKey)
    : defaultName_(defaultName), matchNameInKey_(matchNameInKey) {}

SwitchConfiguration::~SwitchConfiguration() = default;

// The current configuration comes first if it has the key, then, with matchNameInKey_ set, one
// whose name occurs in the key and that has the key, then the default. The default is not asked
// whether it has the key, so a miss shows up in its own getter. Null means that no configuration
// carries the default name.
const Configuration* SwitchConfiguration::Choose(const std::string& key) const {
  auto current = configurations_.find(current_);
  if (current != configurations_.end() && current->second->Has(key)) {
    return current->second.get();
  }
  if (matchNameInKey_) {
    for (const auto& [name, configuration] : configurations_) {
      // The name may stand anywhere in the key: "db" matches "app.db.host" but also
      // "feedback.size". The Has test lets the search go on after a chance match.
      if (key.find(name) != std::string::npos && configuration->Has(key)) {
        return configuration.get();
      }
    }
  }
  auto fallback = configurations_.find(defaultName_);
  return fallback == configurations_.end() ? nullptr : fallback->second.get();
}

bool SwitchConfiguration::GetRaw(const std::string& key, std::string& value) const {
  const Configuration* chosen = Choose(key);
  return chosen && chosen->GetRaw(key, value);
}

bool SwitchConfiguration::GetRawArray(const std::string& key,
                                      std::vector<std::string>& values) const {
  const Configuration* chosen = Choose(key);
  return chosen && chosen->GetRawArray(key, values);
}

void SwitchConfiguration::Enumerate(const std::string& key, std::vector<std::string>& names) const {
  if (const Configuration* chosen = Choose(key)) chosen->Enumerate(key, names);
}

void SwitchConfiguration::SetRaw(const std::string& key, const std::string&) {
  VORLAN_THROW_AT(NotImplementedException, kSourceFile, 62, kMustNotModify, key);
}

void SwitchConfiguration::SetRawArray(const std::string& key, const std::vector<std::string>&) {
  VORLAN_THROW_AT(NotImplementedException, kSourceFile, 91, kMustNotModify, key);
}

void SwitchConfiguration::AddRaw(const std::string& key, const std::string&) {
  VORLAN_THROW_AT(NotImplementedException, kSourceFile, 95, kMustNotModify, key);
}

void SwitchConfiguration::RemoveRaw(const std::string& key) {
  VORLAN_THROW_AT(NotImplementedException, kSourceFile, 123, kMustNotModify, key);
}

// The name is not checked. While no configuration carries it, Choose skips its first step and goes
// on to the others.
void SwitchConfiguration::Switch(const std::string& name) { current_ = name; }

void SwitchConfiguration::Add(std::shared_ptr<Configuration> configuration,
                              const std::string& name) {
  // A null configuration is ignored, and emplace keeps the existing entry when the name is taken;
  // remove the old one first to replace it.
  if (configuration) configurations_.emplace(name, std::move(configuration));
}

void SwitchConfiguration::RemoveConfiguration(std::string name) { configurations_.erase(name); }

std::shared_ptr<Configuration> SwitchConfiguration::Get(const std::string& name) {
  auto found = configurations_.find(name);
  return found == configurations_.end() ? nullptr : found->second;
}

}  // namespace Vorlan
