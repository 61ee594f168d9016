#pragma once
// A read-only configuration that answers `system.*` from the running machine and process: the
// OS names and version, the processor architecture, the home folder, the MAC address, and every
// environment variable as "system.env." + its name. Holds no data; every read is computed afresh.
// Writes raise NotImplementedException. Safe to read from any thread.
#include "foundation/config/configuration.h"

namespace Vorlan {

class EnvironmentConfiguration : public virtual Configuration {
 public:
  EnvironmentConfiguration();
  ~EnvironmentConfiguration() override;

  bool Has(const std::string& key) const override;
  bool GetRaw(const std::string& key, std::string& value) const override;
  // The list getters never find a key here.
  bool GetRawArray(const std::string& key, std::vector<std::string>& values) const override;
  void SetRaw(const std::string& key, const std::string& value) override;
  void SetRawArray(const std::string& key, const std::vector<std::string>& values) override;
  void AddRaw(const std::string& key, const std::string& value) override;
  // "system" under the root, the fixed names under "system"; variables are not enumerated.
  void Enumerate(const std::string& key, std::vector<std::string>& names) const override;
  void RemoveRaw(const std::string& key) override;
};

}  // namespace Vorlan
