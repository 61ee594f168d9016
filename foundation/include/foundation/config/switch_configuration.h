#pragma once
// Answers reads from one of several named configurations: the current one when it has the key,
// else (with matchNameInKey) the first, in name order, whose name occurs in the key and that
// has it, else the default one. It cannot be written. Registrations and the current name
// change only during start-up; reads then rely on the locks of the configurations reached.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/config/configuration.h"

namespace Vorlan {

class SwitchConfiguration : public Configuration {
 public:
  SwitchConfiguration(const std::string& defaultName, bool matchNameInKey);
  ~SwitchConfiguration() override;

  bool GetRaw(const std::string& key, std::string& value) const override;
  bool GetRawArray(const std::string& key, std::vector<std::string>& values) const override;
  void Enumerate(const std::string& key, std::vector<std::string>& names) const override;
  // Writes raise NotImplementedException "SwitchConfiguration Mustn't Modify: <key>".
  void SetRaw(const std::string& key, const std::string& value) override;
  void SetRawArray(const std::string& key, const std::vector<std::string>& values) override;
  void AddRaw(const std::string& key, const std::string& value) override;
  void RemoveRaw(const std::string& key) override;

  // No configuration need be registered under the name.
  virtual void Switch(const std::string& name);
  // A name already registered keeps its first configuration.
  virtual void Add(std::shared_ptr<Configuration> configuration, const std::string& name);
  virtual void RemoveConfiguration(std::string name);
  // Empty when nothing is registered under the name.
  virtual std::shared_ptr<Configuration> Get(const std::string& name);

 private:
  const Configuration* Choose(const std::string& key) const;

  std::map<std::string, std::shared_ptr<Configuration>> configurations_;
  std::string current_;
  const std::string defaultName_;
  const bool matchNameInKey_;
};

}  // namespace Vorlan
