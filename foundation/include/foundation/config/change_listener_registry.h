#pragma once
// The change-listener table of a configuration. Ids start at 1 and are never reused within one
// registry. Notify copies the listeners under the registry lock and calls them after releasing
// it, on the calling thread, so a listener may change the configuration it listens to.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/config/configuration.h"

namespace Vorlan {

class ChangeListenerRegistry {
 public:
  int Add(const std::string& key, ChangeListener listener);
  void Remove(int id);
  void RemoveKey(const std::string& key);
  void Clear();
  // Calls the listeners registered under exactly `registryKey`, in registration order, with
  // `changedKey`. A std::exception from a listener is dropped; any other leaves Notify.
  void Notify(const std::string& registryKey, const std::string& changedKey);

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<ChangeListener> listener;
  };

  std::mutex mutex_;
  std::unordered_map<int, Entry> listeners_;                    // guarded by mutex_
  std::unordered_map<std::string, std::vector<int>> idsByKey_;  // guarded by mutex_
  int lastId_ = 0;                                              // guarded by mutex_
};

}  // namespace Vorlan
