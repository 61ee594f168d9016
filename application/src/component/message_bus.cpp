/*
 * Lets callers use numbers where the bus works with text, so a subscriber to 7 and a publisher to
 * "7" meet on the same topic.
 */
#include "application/component/message_bus.h"

namespace Vorlan {
namespace Component {

// The integer forms only spell their numbers as text and call the text forms.

uint32_t MessageBus::Subscribe(int topic, const MessageHandler& handler) {
  return Subscribe(std::to_string(topic), handler);
}

// A subtopic of 0 becomes the text "0", which is not empty, so it stays apart from the topic
// alone.
uint32_t MessageBus::Subscribe(int topic, int subtopic, const MessageHandler& handler) {
  return Subscribe(std::to_string(topic), std::to_string(subtopic), handler);
}

// The argument's type matters: MessageBusSystem has a uint32_t overload that removes one
// subscription by id, whereas an int is a topic.
void MessageBus::Unsubscribe(int topic) { Unsubscribe(std::to_string(topic)); }

void MessageBus::Unsubscribe(int topic, int subtopic) {
  Unsubscribe(std::to_string(topic), std::to_string(subtopic));
}

void MessageBus::Publish(int topic, any a1, any a2) {
  Publish(std::to_string(topic), std::move(a1), std::move(a2));
}

void MessageBus::Publish(int topic, int subtopic, any a1, any a2) {
  Publish(std::to_string(topic), std::to_string(subtopic), std::move(a1), std::move(a2));
}

void MessageBus::PublishAsync(int topic, any a1, any a2) {
  PublishAsync(std::to_string(topic), std::move(a1), std::move(a2));
}

void MessageBus::PublishAsync(int topic, int subtopic, any a1, any a2) {
  PublishAsync(std::to_string(topic), std::to_string(subtopic), std::move(a1), std::move(a2));
}

}  // namespace Component
}  // namespace Vorlan
