/*
 * Looks up a subsystem of the global application by a fixed name and hands it out as a component
 * interface, so each string here has to match the name the subsystem is registered under.
 */
#include "application/component/accessors.h"

#include "application/component/apm.h"
#include "application/component/logger.h"
#include "application/component/message_bus.h"
#include "application/component/thread_pool.h"
#include "application/component/timer.h"

namespace Vorlan {

Component::MessageBus* GetMessageBus() {
  return FindComponent<Component::MessageBus>("MessageBusSystem");
}
Component::Timer* GetTimer() { return FindComponent<Component::Timer>("TimerSystem"); }
Component::ThreadPool* GetThreadPool() {
  return FindComponent<Component::ThreadPool>("ThreadPoolSystem");
}
Component::Logger* GetLogger() { return FindComponent<Component::Logger>("LoggerSystem"); }

// Answers false, without dereferencing anything, while there is no global application.
bool IsApmAvailable() {
  Application* application = ___GetGlobalApplication___();
  return application && application->GetSubsystem("ApmSystem");
}
Component::Apm* GetApm() { return FindComponent<Component::Apm>("ApmSystem"); }

}  // namespace Vorlan
