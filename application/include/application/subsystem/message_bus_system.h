#pragma once
// The in-process publish-and-subscribe bus ("MessageBusSystem"). One mutex guards the table and
// is held only to change it or to copy a topic's subscriptions, never while a handler or the cost
// reporter runs: handlers may subscribe, unsubscribe and publish (also nested) freely, and a
// subscription removed during a dispatch is still called by that dispatch. Asynchronous
// publications take the handler list when a pool worker runs them.
//
// Lifetime: an asynchronous publication is a pool task that holds this bus by plain pointer. It
// relies on the pool ending every task it holds (run, or dropped when it stops) before the bus
// is destroyed. In the runtime both are INTERNAL subsystems: "ThreadPoolSystem" is stopped and
// uninitialised in the Stop and Uninit steps, and the bus object goes only when the managers are
// cleared after them. A bus made on its own (tests) must outlive the pool's tasks the same way.
// When "ThreadPoolSystem" is the runtime's own pool and no longer takes tasks, or no pool is
// found, the publication is dispatched on the caller's thread instead of being lost.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "application/component/message_bus.h"
#include "application_base/subsystem/subsystem.h"

namespace Vorlan {

class MessageBusSystem : public Subsystem, public Component::MessageBus {
 public:
  struct Slot {
    uint32_t id = 0;
    Component::MessageHandler handler;
  };

  MessageBusSystem();
  ~MessageBusSystem() override;

  static std::string MakeKey(const std::string& topic);
  static std::string MakeKey(const std::string& topic, const std::string& subtopic);

  const char* GetName() const override;
  bool Initialize(Configuration& config) override;
  void Uninitialize() override;
  // Removes every subscription; the bus stays usable.
  void Stop() override;

  using Component::MessageBus::Publish;
  using Component::MessageBus::PublishAsync;
  using Component::MessageBus::Subscribe;
  using Component::MessageBus::Unsubscribe;

  uint32_t Subscribe(const std::string& topic, const Component::MessageHandler& handler) override;
  uint32_t Subscribe(const std::string& topic, const std::string& subtopic,
                     const Component::MessageHandler& handler) override;
  void Unsubscribe(uint32_t id) override;
  void Unsubscribe(const std::string& topic) override;
  void Unsubscribe(const std::string& topic, const std::string& subtopic) override;
  void UnsubscribeAll() override;
  void Publish(const std::string& topic, any a1, any a2) override;
  void Publish(const std::string& topic, const std::string& subtopic, any a1, any a2) override;
  // When no running pool can take the publication (none found, or already stopped), it is
  // dispatched on the calling thread instead of being lost, its exceptions dropped all the same.
  void PublishAsync(const std::string& topic, any a1, any a2) override;
  void PublishAsync(const std::string& topic, const std::string& subtopic, any a1,
                    any a2) override;

  // Every subscription's key and id, by key and then in handler order; for diagnostics and for
  // tests that check who handles what.
  std::vector<std::pair<std::string, uint32_t>> Subscriptions();

 private:
  uint32_t SubscribeKey(const std::string& key, const Component::MessageHandler& handler);
  void UnsubscribeKey(const std::string& key);
  void Dispatch(const std::string& key, const any& a1, const any& a2);
  void PostDispatch(std::function<void()> dispatch);

  std::multimap<std::string, std::shared_ptr<Slot>> table_;  // guarded by mutex_
  std::mutex mutex_;
  uint32_t lastId_ = 0;  // guarded by mutex_
};

}  // namespace Vorlan
