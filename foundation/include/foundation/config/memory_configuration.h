#pragma once
// The concrete in-memory store: a flat, byte-ordered map from key to value list, with change
// listeners. Any thread may call any operation; one mutex serialises the primitives, and
// listeners run on the writing thread after that mutex is released.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/config/configuration.h"

namespace Vorlan {

class MemoryConfigurationImpl;

class MemoryConfiguration : public virtual Configuration {
 public:
  MemoryConfiguration();
  ~MemoryConfiguration() override;
  MemoryConfiguration(const MemoryConfiguration&) = delete;
  MemoryConfiguration& operator=(const MemoryConfiguration&) = delete;

  // Removes every entry; no listener is told.
  virtual void Clear();

  bool Has(const std::string& key) const override;
  bool GetRaw(const std::string& key, std::string& value) const override;
  // Listeners are told only when the stored list changed.
  void SetRaw(const std::string& key, const std::string& value) override;
  bool GetRawArray(const std::string& key, std::vector<std::string>& values) const override;
  void SetRawArray(const std::string& key, const std::vector<std::string>& values) override;
  // Always tells the listeners.
  void AddRaw(const std::string& key, const std::string& value) override;
  void Enumerate(const std::string& key, std::vector<std::string>& names) const override;
  // Removes the key and every key below it; always tells the listeners, once, with `key`.
  void RemoveRaw(const std::string& key) override;

  int AddChangeListener(const std::string& key, ChangeListener listener) override;
  void RemoveChangeListener(int id) override;
  void RemoveAllChangeListeners() override;
  void RemoveChangeListeners(const std::string& key) override;

  // A copy of all entries, taken under the data lock.
  std::map<std::string, std::vector<std::string>> Snapshot() const;

 private:
  std::unique_ptr<MemoryConfigurationImpl> impl_;
};

}  // namespace Vorlan
