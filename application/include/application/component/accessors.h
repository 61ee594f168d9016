#pragma once
// Component accessors: a subsystem found by name through the global application, as its
// interface. The pointers are not owned and stay valid until Uninit clears the managers; null
// when the subsystem is absent or does not offer the interface. Callable from any thread between
// the end of Init and the start of Uninit.
#include <memory>
#include <string>

#include "application/application/application.h"

namespace Vorlan {

namespace Component {
class Logger;
class MessageBus;
class ThreadPool;
class Timer;
class Apm;
}  // namespace Component

template <typename Interface>
Interface* FindComponent(const std::string& name) {
  Application* application = ___GetGlobalApplication___();
  if (!application) return nullptr;
  return dynamic_cast<Interface*>(application->GetSubsystem(name).get());
}

Component::MessageBus* GetMessageBus();
Component::Timer* GetTimer();
Component::ThreadPool* GetThreadPool();
Component::Logger* GetLogger();
bool IsApmAvailable();
Component::Apm* GetApm();

}  // namespace Vorlan
