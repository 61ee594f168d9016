/*
 * Stacks several configurations into one view: a read goes through the layers from the lowest
 * priority number up and takes the first answer, while a write goes to one writeable layer. Add
 * places each layer and subscribes to its changes, so a change made directly in a layer also
 * reaches the listeners registered here. Layers that cannot report changes have their writes
 * announced by the write path instead. The layer list is walked without a lock, so layers have to
 * be added before reads and writes begin.
 */
#include "foundation/config/layered_configuration.h"

#include <exception>
#include <list>
#include <set>

#include "foundation/config/change_listener_registry.h"
#include "foundation/exception/framework_exception.h"

namespace Vorlan {
namespace {

// Exceptions raised here record this fixed file text and fixed line numbers: they are part of
// the texts callers see, so they stay put when the code around them moves.
constexpr const char* kSourceFile = "foundation/src/config/layered_configuration";
constexpr const char* kNoWriteableLayer = "No writeable configuration object to store the property";

struct Layer {
  std::shared_ptr<Configuration> configuration;
  int priority = 0;
  bool writeable = false;
  std::string label;
  int listenerId = 0;  // 0: the layer has no listener support, so writes are reported here
  // Names this record for its relay: the same configuration may be added as several layers.
  unsigned serial = 0;
};

// A layer that throws while being asked counts as lacking the key, so one failing layer does not
// stop the search through the others.
bool LayerHas(const Layer& layer, const std::string& key) {
  try {
    return layer.configuration->Has(key);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

class LayeredConfigurationImpl {
 public:
  std::list<Layer> layers;  // read order; changed only during start-up
  unsigned lastSerial = 0;  // changed only during start-up, with the layers
  ChangeListenerRegistry listeners;

  void Tell(const std::string& key) {
    // Listeners registered under the empty key hear about each change, after those registered for
    // the key itself.
    listeners.Notify(key, key);
    listeners.Notify(std::string(), key);
  }

  // A change is reported only when the reporting layer is the one reads see for the key.
  void Relay(unsigned serial, const std::string& key) {
    // The first layer holding the key decides. If layers 1 and 2 both hold "a", a change in layer
    // 2 stays silent because reads still return the value from layer 1.
    for (const auto& layer : layers) {
      if (LayerHas(layer, key)) {
        if (layer.serial == serial) Tell(key);
        return;
      }
    }
  }

  // Null when no layer is writeable.
  Layer* WriteTarget(const std::string& key) {
    // A writeable layer that already holds the key wins over an earlier one that does not; the
    // earlier one is only the fallback for new keys. Read-only layers are skipped even when they
    // hold the key, so a written value can stay hidden behind one of them.
    Layer* firstWriteable = nullptr;
    for (auto& layer : layers) {
      if (!layer.writeable) continue;
      if (LayerHas(layer, key)) return &layer;
      if (!firstWriteable) firstWriteable = &layer;
    }
    return firstWriteable;
  }

  template <typename Write>
  void WriteTo(const std::string& key, int line, Write write) {
    Layer* target = WriteTarget(key);
    if (!target) VORLAN_THROW_AT(NotFoundException, kSourceFile, line, kNoWriteableLayer, key);
    write(*target->configuration);
    // A layer with a listener reports the write itself through Relay; telling here as well would
    // notify twice. If the write throws, this is not reached.
    if (target->listenerId == 0) Tell(key);
  }

  template <typename Read>
  bool ReadFirst(Read read) const {
    for (const auto& layer : layers) {
      try {
        if (read(*layer.configuration)) return true;
      } catch (const std::exception&) {
        // A layer that cannot answer counts as not having the key.
      }
    }
    return false;
  }
};

LayeredConfiguration::LayeredConfiguration()
    : impl_(std::make_shared<LayeredConfigurationImpl>()) {}

LayeredConfiguration::~LayeredConfiguration() {
  for (auto& layer : impl_->layers) {
    if (layer.listenerId == 0) continue;
    try {
      layer.configuration->RemoveChangeListener(layer.listenerId);
    } catch (const std::exception&) {
    }
  }
}

void LayeredConfiguration::Add(std::shared_ptr<Configuration> configuration,
                               const std::string& label, bool writeable, int priority) {
  Layer layer{std::move(configuration), priority, writeable, label, 0, ++impl_->lastSerial};
  // Stops at the first layer whose priority is not lower, so among equals the newest is read
  // first: with 0 and 10 present, another 10 lands between them.
  auto place = impl_->layers.begin();
  while (place != impl_->layers.end() && place->priority < priority) ++place;

  // The layer's configuration keeps this callback, so a shared pointer here would form an
  // ownership cycle. The weak one also makes a late callback do nothing once the implementation is
  // gone.
  std::weak_ptr<LayeredConfigurationImpl> weakImpl = impl_;
  const unsigned serial = layer.serial;
  try {
    layer.listenerId = layer.configuration->AddChangeListener(
        std::string(), [weakImpl, serial](const std::string& key) {
          if (auto impl = weakImpl.lock()) impl->Relay(serial, key);
        });
  } catch (const NotImplementedException&) {
    layer.listenerId = 0;
  }
  // Inserted only after subscribing, so any other exception from the subscription leaves the layer
  // list unchanged.
  impl_->layers.insert(place, std::move(layer));
}

void LayeredConfiguration::AddUnnamed(std::shared_ptr<Configuration> configuration, bool writeable,
                                      int priority) {
  Add(std::move(configuration), std::string(), writeable, priority);
}

bool LayeredConfiguration::GetRaw(const std::string& key, std::string& value) const {
  return impl_->ReadFirst([&](const Configuration& layer) { return layer.GetRaw(key, value); });
}

bool LayeredConfiguration::GetRawArray(const std::string& key,
                                       std::vector<std::string>& values) const {
  return impl_->ReadFirst(
      [&](const Configuration& layer) { return layer.GetRawArray(key, values); });
}

void LayeredConfiguration::SetRaw(const std::string& key, const std::string& value) {
  impl_->WriteTo(key, 175, [&](Configuration& layer) { layer.SetRaw(key, value); });
}

void LayeredConfiguration::SetRawArray(const std::string& key,
                                       const std::vector<std::string>& values) {
  impl_->WriteTo(key, 220, [&](Configuration& layer) { layer.SetRawArray(key, values); });
}

void LayeredConfiguration::AddRaw(const std::string& key, const std::string& value) {
  impl_->WriteTo(key, 248, [&](Configuration& layer) { layer.AddRaw(key, value); });
}

void LayeredConfiguration::Enumerate(const std::string& key,
                                     std::vector<std::string>& names) const {
  // Names keep the order of the layers, and a repeated one is listed once. Unlike reads, an
  // exception from a layer ends the enumeration and reaches the caller.
  std::set<std::string> seen;
  for (const auto& layer : impl_->layers) {
    std::vector<std::string> layerNames;
    layer.configuration->Enumerate(key, layerNames);
    for (auto& name : layerNames) {
      if (seen.insert(name).second) names.push_back(std::move(name));
    }
  }
}

void LayeredConfiguration::RemoveRaw(const std::string& key) {
  for (auto& layer : impl_->layers) {
    if (layer.writeable && LayerHas(layer, key)) {
      // Only the first writeable layer holding the key loses it, so a later layer's value may then
      // become visible. A key that no writeable layer holds is ignored without an error.
      layer.configuration->Remove(key);
      return;
    }
  }
}

int LayeredConfiguration::AddChangeListener(const std::string& key, ChangeListener listener) {
  return impl_->listeners.Add(key, std::move(listener));
}

void LayeredConfiguration::RemoveChangeListener(int id) { impl_->listeners.Remove(id); }

void LayeredConfiguration::RemoveAllChangeListeners() { impl_->listeners.Clear(); }

void LayeredConfiguration::RemoveChangeListeners(const std::string& key) {
  impl_->listeners.RemoveKey(key);
}

}  // namespace Vorlan
