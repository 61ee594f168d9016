/*
 * Presents the part of another configuration below a prefix as a configuration of its own. It
 * stores no values: each operation translates the key and passes it to the target, so writes show
 * there at once.
 */
#include "foundation/config/configuration_view.h"

namespace Vorlan {

ConfigurationView::ConfigurationView(const std::string& prefix, Configuration& target)
    : prefix_(prefix), target_(target) {}

ConfigurationView::~ConfigurationView() = default;

std::string ConfigurationView::Translate(const std::string& key) const {
  if (prefix_.empty()) return key;
  // The empty key means the prefix itself, without a trailing dot.
  if (key.empty()) return prefix_;
  return prefix_ + "." + key;
}

// With prefix "app", the key "port" is read from "app.port" and, if that is missing, from "port".
// Array reads, writes and removals use the prefixed key only.
bool ConfigurationView::GetRaw(const std::string& key, std::string& value) const {
  return target_.GetRaw(Translate(key), value) || target_.GetRaw(key, value);
}

void ConfigurationView::SetRaw(const std::string& key, const std::string& value) {
  target_.SetRaw(Translate(key), value);
}

bool ConfigurationView::GetRawArray(const std::string& key,
                                    std::vector<std::string>& values) const {
  return target_.GetRawArray(Translate(key), values);
}

void ConfigurationView::SetRawArray(const std::string& key,
                                    const std::vector<std::string>& values) {
  target_.SetRawArray(Translate(key), values);
}

void ConfigurationView::AddRaw(const std::string& key, const std::string& value) {
  target_.AddRaw(Translate(key), value);
}

void ConfigurationView::Enumerate(const std::string& key, std::vector<std::string>& names) const {
  target_.Enumerate(Translate(key), names);
}

void ConfigurationView::RemoveRaw(const std::string& key) { target_.RemoveRaw(Translate(key)); }

}  // namespace Vorlan
