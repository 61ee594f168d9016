/*
 * Keeps change listeners by id and by key, and calls those of one key when a change is reported.
 * One mutex guards two maps that must agree: each id in a key's list has an entry, and a key that
 * loses its last id loses its list. Notify collects the listeners under the lock and calls them
 * after releasing it, so a listener may itself add or remove listeners.
 */
#include "foundation/config/change_listener_registry.h"

#include <algorithm>
#include <exception>

namespace Vorlan {

int ChangeListenerRegistry::Add(const std::string& key, ChangeListener listener) {
  auto shared = std::make_shared<ChangeListener>(std::move(listener));
  std::lock_guard<std::mutex> lock(mutex_);
  // Ids go on counting up after Clear, so a late Remove of an old id does not hit a newer
  // listener.
  const int id = ++lastId_;
  listeners_[id] = Entry{key, std::move(shared)};
  idsByKey_[key].push_back(id);
  return id;
}

void ChangeListenerRegistry::Remove(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = listeners_.find(id);
  if (found == listeners_.end()) return;
  auto ids = idsByKey_.find(found->second.key);
  if (ids != idsByKey_.end()) {
    ids->second.erase(std::remove(ids->second.begin(), ids->second.end(), id), ids->second.end());
    if (ids->second.empty()) idsByKey_.erase(ids);
  }
  listeners_.erase(found);
}

void ChangeListenerRegistry::RemoveKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto ids = idsByKey_.find(key);
  if (ids == idsByKey_.end()) return;
  for (int id : ids->second) listeners_.erase(id);
  idsByKey_.erase(ids);
}

void ChangeListenerRegistry::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_.clear();
  idsByKey_.clear();
}

void ChangeListenerRegistry::Notify(const std::string& registryKey, const std::string& changedKey) {
  std::vector<std::shared_ptr<ChangeListener>> toCall;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto ids = idsByKey_.find(registryKey);
    if (ids == idsByKey_.end()) return;
    // The shared pointer keeps a listener alive when it is removed before its turn; it is then
    // still called this once.
    for (int id : ids->second) toCall.push_back(listeners_.at(id).listener);
  }
  for (const auto& listener : toCall) {
    if (!*listener) continue;
    try {
      (*listener)(changedKey);
    } catch (const std::exception&) {
      // One failing listener must not keep the others from hearing the change.
    }
  }
}

}  // namespace Vorlan
