#pragma once
// The message bus's interface ("MessageBusSystem"). A topic is a text key; an integer topic, and a
// topic with a subtopic, become "topic" or "topic+subtopic" in decimal, so integer and text forms
// of one key meet. Every publication carries two values; each handler gets its own copies.
// Publish runs the topic's handlers on the calling thread in subscription order, and a handler's
// exception reaches the publisher; PublishAsync runs them on a pool worker and drops exceptions.
// Any operation may be called from any thread, also from inside a handler.
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/string/any.h"

namespace Vorlan {
namespace Component {

using MessageHandler = std::function<void(any, any)>;

class MessageBus {
 public:
  virtual ~MessageBus() = default;
  // Ids count up from 1 across all topics and are never reused.
  virtual uint32_t Subscribe(const std::string& topic, const MessageHandler& handler) = 0;
  virtual uint32_t Subscribe(int topic, const MessageHandler& handler);
  virtual uint32_t Subscribe(const std::string& topic, const std::string& subtopic,
                             const MessageHandler& handler) = 0;
  virtual uint32_t Subscribe(int topic, int subtopic, const MessageHandler& handler);
  virtual void Unsubscribe(uint32_t id) = 0;
  virtual void Unsubscribe(const std::string& topic) = 0;
  virtual void Unsubscribe(int topic);
  virtual void Unsubscribe(const std::string& topic, const std::string& subtopic) = 0;
  virtual void Unsubscribe(int topic, int subtopic);
  virtual void UnsubscribeAll() = 0;
  virtual void Publish(const std::string& topic, any a1, any a2) = 0;
  virtual void Publish(int topic, any a1, any a2);
  virtual void Publish(const std::string& topic, const std::string& subtopic, any a1, any a2) = 0;
  virtual void Publish(int topic, int subtopic, any a1, any a2);
  virtual void PublishAsync(const std::string& topic, any a1, any a2) = 0;
  virtual void PublishAsync(int topic, any a1, any a2);
  virtual void PublishAsync(const std::string& topic, const std::string& subtopic, any a1,
                            any a2) = 0;
  virtual void PublishAsync(int topic, int subtopic, any a1, any a2);
};

}  // namespace Component
}  // namespace Vorlan
