#pragma once
// A configuration made of layers ordered by priority (lower first; among equal priorities the
// layer added last comes first). A read takes the first layer that has the key; a write goes to
// the first writeable layer holding the key, else to the first writeable layer. Layers are
// added during start-up, before other threads use the object; afterwards the layer list is only
// read, and each layer guards its own data. Listeners run on the changing thread.
#include <memory>
#include <string>
#include <vector>

#include "foundation/config/configuration.h"

namespace Vorlan {

class LayeredConfigurationImpl;

class LayeredConfiguration : public Configuration {
 public:
  LayeredConfiguration();
  ~LayeredConfiguration() override;
  LayeredConfiguration(const LayeredConfiguration&) = delete;
  LayeredConfiguration& operator=(const LayeredConfiguration&) = delete;

  // The label only names the layer; nothing looks a layer up by it.
  void Add(std::shared_ptr<Configuration> configuration, const std::string& label, bool writeable,
           int priority);
  void AddUnnamed(std::shared_ptr<Configuration> configuration, bool writeable, int priority);

  bool GetRaw(const std::string& key, std::string& value) const override;
  // NotFoundException when no layer is writeable.
  void SetRaw(const std::string& key, const std::string& value) override;
  bool GetRawArray(const std::string& key, std::vector<std::string>& values) const override;
  void SetRawArray(const std::string& key, const std::vector<std::string>& values) override;
  void AddRaw(const std::string& key, const std::string& value) override;
  void Enumerate(const std::string& key, std::vector<std::string>& names) const override;
  // Removes the key from the first writeable layer that has it; later layers keep theirs.
  void RemoveRaw(const std::string& key) override;

  int AddChangeListener(const std::string& key, ChangeListener listener) override;
  void RemoveChangeListener(int id) override;
  void RemoveAllChangeListeners() override;
  void RemoveChangeListeners(const std::string& key) override;

 private:
  // Shared with the relay listeners on the layers, which hold it weakly, so a layer that
  // outlives this object never calls into it.
  std::shared_ptr<LayeredConfigurationImpl> impl_;
};

}  // namespace Vorlan
