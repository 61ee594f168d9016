/*
 * Delivers messages to the handlers subscribed under a text key, either at once in the caller's
 * thread or through the thread pool. Subscriptions live in table_, a multimap guarded by mutex_,
 * and each is a shared Slot. Dispatch copies the matching slots under the lock and calls them
 * without it, so handlers are free to use the bus themselves. Removal likewise moves slots out
 * under the lock and releases them afterwards. Both publishing paths end in Dispatch.
 */
#include "application/subsystem/message_bus_system.h"

#include <chrono>
#include <vector>

#include "application/component/accessors.h"
#include "application/component/apm.h"
#include "application/subsystem/thread_pool_system.h"
#include "foundation/thread/steady_clock.h"

namespace Vorlan {

namespace {

// Times one dispatch and reports it when it ends, also when a handler's exception unwinds it.
class CostRecorder {
 public:
  // Both texts must outlive the record.
  CostRecorder(const char* category, const std::string& name)
      : start_(SteadyNowNs()), category_(category), name_(name), reporter_(GetCostReporter()) {}
  // A copy would report the same dispatch twice.
  CostRecorder(const CostRecorder&) = delete;
  CostRecorder& operator=(const CostRecorder&) = delete;
  ~CostRecorder() {
    // The reporter was read when the dispatch began, so one set midway does not take effect until
    // the next.
    if (!reporter_) return;
    // The division is done on integers before the cast, so 1,700,000 ns is reported as 1.0. The
    // reporter must not throw: an exception leaving this destructor ends the process.
    const double elapsedMs = static_cast<double>((SteadyNowNs() - start_) / 1000000);
    reporter_(&elapsedMs, category_, name_.c_str());
  }

 private:
  int64_t start_;
  const char* category_;
  const std::string& name_;
  CostCallback reporter_;
};

}  // namespace

MessageBusSystem::MessageBusSystem() = default;
// A slot's handler may hold the last reference to its owner, whose destructor may use the bus:
// removed slots are released only after the lock is given up, and those left at destruction
// while the bus is still whole.
MessageBusSystem::~MessageBusSystem() { UnsubscribeAll(); }

std::string MessageBusSystem::MakeKey(const std::string& topic) { return topic; }

// ("a", "b") gives "a+b" and ("a", "") gives "a". A plain topic spelled "a+b" therefore shares its
// key with the pair.
std::string MessageBusSystem::MakeKey(const std::string& topic, const std::string& subtopic) {
  return subtopic.empty() ? topic : topic + "+" + subtopic;
}

const char* MessageBusSystem::GetName() const { return "MessageBusSystem"; }
bool MessageBusSystem::Initialize(Configuration&) { return true; }
void MessageBusSystem::Uninitialize() {}
void MessageBusSystem::Stop() { UnsubscribeAll(); }

// An empty handler is accepted here and only fails when a message reaches it. Subscribing the same
// handler twice makes two slots, and it is called twice.
uint32_t MessageBusSystem::SubscribeKey(const std::string& key,
                                        const Component::MessageHandler& handler) {
  auto slot = std::make_shared<Slot>();
  slot->handler = handler;
  std::lock_guard<std::mutex> lock(mutex_);
  // Incremented under the lock, so two threads subscribing together get different ids.
  slot->id = ++lastId_;
  table_.emplace(key, slot);  // behind the key's earlier entries
  return slot->id;
}

uint32_t MessageBusSystem::Subscribe(const std::string& topic,
                                     const Component::MessageHandler& handler) {
  return SubscribeKey(MakeKey(topic), handler);
}

uint32_t MessageBusSystem::Subscribe(const std::string& topic, const std::string& subtopic,
                                     const Component::MessageHandler& handler) {
  return SubscribeKey(MakeKey(topic, subtopic), handler);
}

// A snapshot ordered by key; it may be out of date as soon as the lock is released.
std::vector<std::pair<std::string, uint32_t>> MessageBusSystem::Subscriptions() {
  std::vector<std::pair<std::string, uint32_t>> found;
  std::lock_guard<std::mutex> lock(mutex_);
  found.reserve(table_.size());
  for (const auto& entry : table_) found.emplace_back(entry.first, entry.second->id);
  return found;
}

// The table is ordered by key, so finding an id takes a walk through all entries. An unknown id
// changes nothing.
void MessageBusSystem::Unsubscribe(uint32_t id) {
  std::vector<std::shared_ptr<Slot>> removed;  // declared before the lock: released after it
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = table_.begin(); it != table_.end();) {
    if (it->second->id == id) {
      removed.push_back(std::move(it->second));
      it = table_.erase(it);
    } else {
      ++it;
    }
  }
}

void MessageBusSystem::UnsubscribeKey(const std::string& key) {
  std::vector<std::shared_ptr<Slot>> removed;
  std::lock_guard<std::mutex> lock(mutex_);
  auto range = table_.equal_range(key);
  // Leaves null slots in the table for a moment, unseen by others because the lock is held until
  // they are erased.
  for (auto it = range.first; it != range.second; ++it) removed.push_back(std::move(it->second));
  table_.erase(range.first, range.second);
}

void MessageBusSystem::Unsubscribe(const std::string& topic) { UnsubscribeKey(MakeKey(topic)); }

void MessageBusSystem::Unsubscribe(const std::string& topic, const std::string& subtopic) {
  UnsubscribeKey(MakeKey(topic, subtopic));
}

void MessageBusSystem::UnsubscribeAll() {
  std::multimap<std::string, std::shared_ptr<Slot>> removed;
  std::lock_guard<std::mutex> lock(mutex_);
  // Empties the table in one step; the old slots die with removed, after the lock.
  removed.swap(table_);
}

// A handler unsubscribed after the copy is made is still called for this message, and one added
// after it is not. The copied references keep the slots alive meanwhile.
void MessageBusSystem::Dispatch(const std::string& key, const any& a1, const any& a2) {
  std::vector<std::shared_ptr<Slot>> slots;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto range = table_.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) slots.push_back(it->second);
  }
  // Starts after the lock is released, so it measures the handlers and not the wait. It reports
  // even when nobody is subscribed.
  CostRecorder cost("MessageBus", key);
  for (const auto& slot : slots) {
    // Like an exception from a handler, this leaves the loop, and the remaining slots do not get
    // the message.
    if (!slot->handler) throw std::bad_function_call();
    slot->handler(a1, a2);  // the handler takes its own copies
  }
}

void MessageBusSystem::Publish(const std::string& topic, any a1, any a2) {
  Dispatch(MakeKey(topic), a1, a2);
}

void MessageBusSystem::Publish(const std::string& topic, const std::string& subtopic, any a1,
                               any a2) {
  Dispatch(MakeKey(topic, subtopic), a1, a2);
}

void MessageBusSystem::PostDispatch(std::function<void()> dispatch) {
  auto task = [dispatch = std::move(dispatch)] {
    try {
      dispatch();
    } catch (...) {
      // Asynchronous publications have nobody to report to.
    }
  };
  Component::ThreadPool* pool = GetThreadPool();  // looked up anew for every publication
  auto* own = dynamic_cast<ThreadPoolSystem*>(pool);
  // A foreign pool fails the cast and is used as it is; a ThreadPoolSystem is used only while it
  // runs. Otherwise the task runs right here, and the publication is finished before PublishAsync
  // returns.
  if (pool && (!own || own->IsRunning())) {
    pool->Execute(task);
  } else {
    task();
  }
}

void MessageBusSystem::PublishAsync(const std::string& topic, any a1, any a2) {
  // Topic and payloads are captured by value because the task may run after the caller's arguments
  // are gone. The bus is captured as a bare pointer and must outlive queued tasks. Subscribers are
  // looked up when the task runs, not when it is posted.
  PostDispatch([this, topic, a1 = std::move(a1), a2 = std::move(a2)] { Publish(topic, a1, a2); });
}

void MessageBusSystem::PublishAsync(const std::string& topic, const std::string& subtopic, any a1,
                                    any a2) {
  PostDispatch([this, topic, subtopic, a1 = std::move(a1), a2 = std::move(a2)] {
    Publish(topic, subtopic, a1, a2);
  });
}

}  // namespace Vorlan
