#pragma once
// Shows the keys below a prefix of another configuration as top-level keys. Only scalar reads
// (GetRaw) fall back to the unprefixed key; list reads, Has, enumeration and writes use the
// prefixed key alone. The view does not own its target, which must outlive it; it adds no
// locking of its own.
#include <string>
#include <vector>

#include "foundation/config/configuration.h"

namespace Vorlan {

class ConfigurationView : public Configuration {
 public:
  ConfigurationView(const std::string& prefix, Configuration& target);
  ~ConfigurationView() override;

  bool GetRaw(const std::string& key, std::string& value) const override;
  void SetRaw(const std::string& key, const std::string& value) override;
  bool GetRawArray(const std::string& key, std::vector<std::string>& values) const override;
  void SetRawArray(const std::string& key, const std::vector<std::string>& values) override;
  void AddRaw(const std::string& key, const std::string& value) override;
  void Enumerate(const std::string& key, std::vector<std::string>& names) const override;
  void RemoveRaw(const std::string& key) override;

 private:
  std::string Translate(const std::string& key) const;

  const std::string prefix_;
  Configuration& target_;
};

}  // namespace Vorlan
