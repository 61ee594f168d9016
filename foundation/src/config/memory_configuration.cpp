/*
 * Keeps configuration entries in memory as a sorted map from a dotted key to a list of strings,
 * and tells listeners about changes. One mutex guards the map. The methods that write a key do so
 * under the lock, release it and only then notify, so a listener that reads the configuration back
 * does not block on a mutex its own thread holds. Child keys have no structure of their own: they
 * are found by text prefix in the map's sort order.
 */
#include "foundation/config/memory_configuration.h"

#include <mutex>
#include <set>

#include "foundation/config/change_listener_registry.h"

namespace Vorlan {

class MemoryConfigurationImpl {
 public:
  std::mutex mutex;
  std::map<std::string, std::vector<std::string>> entries;  // guarded by mutex
  ChangeListenerRegistry listeners;

  // Notifies under the key first, then under the empty key, so a listener registered for the empty
  // key hears of each changed key. Call it with the mutex released.
  void Tell(const std::string& key) {
    listeners.Notify(key, key);
    listeners.Notify(std::string(), key);
  }

  // Stores the list and tells whether it differs from what was there.
  bool Store(const std::string& key, const std::vector<std::string>& values) {
    std::lock_guard<std::mutex> lock(mutex);
    auto& stored = entries[key];
    if (stored == values) return false;
    stored = values;
    return true;
  }
};

namespace {

// The dot keeps siblings apart: "a" gives "a.", which "a.b" starts with and "ab" does not. The
// empty key gives an empty prefix, which every key starts with.
std::string ChildPrefix(const std::string& key) { return key.empty() ? key : key + "."; }

bool IsBelow(const std::string& candidate, const std::string& prefix) {
  return candidate.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

MemoryConfiguration::MemoryConfiguration() : impl_(std::make_unique<MemoryConfigurationImpl>()) {}

MemoryConfiguration::~MemoryConfiguration() = default;

// Listeners stay registered and get no notification.
void MemoryConfiguration::Clear() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->entries.clear();
}

bool MemoryConfiguration::Has(const std::string& key) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->entries.count(key) != 0;
}

bool MemoryConfiguration::GetRaw(const std::string& key, std::string& value) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto found = impl_->entries.find(key);
  // An entry can hold an empty list, and front() on an empty vector is undefined, so such a key
  // counts as having no single value. GetRawArray still returns true for it.
  if (found == impl_->entries.end() || found->second.empty()) return false;
  value = found->second.front();
  return true;
}

void MemoryConfiguration::SetRaw(const std::string& key, const std::string& value) {
  const std::vector<std::string> values{value};
  if (impl_->Store(key, values)) impl_->Tell(key);
}

bool MemoryConfiguration::GetRawArray(const std::string& key,
                                      std::vector<std::string>& values) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto found = impl_->entries.find(key);
  if (found == impl_->entries.end()) return false;
  values = found->second;
  return true;
}

void MemoryConfiguration::SetRawArray(const std::string& key,
                                      const std::vector<std::string>& values) {
  if (impl_->Store(key, values)) impl_->Tell(key);
}

void MemoryConfiguration::AddRaw(const std::string& key, const std::string& value) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->entries[key].push_back(value);
  }
  // An append always changes the list, so there is no comparison first as in SetRaw.
  impl_->Tell(key);
}

void MemoryConfiguration::Enumerate(const std::string& key, std::vector<std::string>& names) const {
  const std::string prefix = ChildPrefix(key);
  std::set<std::string> seen;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // With "a.b.c", "a.b.d" and "a.e" stored, the key "a" yields "b" and "e". Names are appended to
  // what the caller's vector already holds.
  for (auto it = impl_->entries.lower_bound(prefix); it != impl_->entries.end(); ++it) {
    const std::string& candidate = it->first;
    if (!IsBelow(candidate, prefix)) break;  // keys below the prefix sort together
    const size_t end = candidate.find('.', prefix.size());
    std::string segment = candidate.substr(
        prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size());
    // Equal segments need not be neighbours: "a.b-x" sorts between "a.b" and "a.b.c", so comparing
    // with the previous segment would not be enough.
    if (seen.insert(segment).second) names.push_back(std::move(segment));
  }
}

void MemoryConfiguration::RemoveRaw(const std::string& key) {
  {
    const std::string prefix = ChildPrefix(key);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto& entries = impl_->entries;
    // The key itself needs its own erase because it lacks the dot, and keys such as "a-b" may sort
    // between "a" and "a.".
    entries.erase(key);
    for (auto it = entries.lower_bound(prefix);
         it != entries.end() && IsBelow(it->first, prefix);) {
      it = entries.erase(it);
    }
  }
  // One notification covers the whole subtree, and it is sent even if nothing was erased.
  impl_->Tell(key);
}

int MemoryConfiguration::AddChangeListener(const std::string& key, ChangeListener listener) {
  return impl_->listeners.Add(key, std::move(listener));
}

void MemoryConfiguration::RemoveChangeListener(int id) { impl_->listeners.Remove(id); }

void MemoryConfiguration::RemoveAllChangeListeners() { impl_->listeners.Clear(); }

void MemoryConfiguration::RemoveChangeListeners(const std::string& key) {
  impl_->listeners.RemoveKey(key);
}

std::map<std::string, std::vector<std::string>> MemoryConfiguration::Snapshot() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->entries;
}

}  // namespace Vorlan
