/*
 * Both accessors ask the framework for the component by name at each call and keep no pointer of
 * their own between calls.
 */
#include "app_components.h"

#include "application/component/accessors.h"
#include "application/component/application_singleton.h"
#include "application/component/update.h"

Vorlan::Component::ApplicationSingleton* GetApplicationSingleton() {
  return Vorlan::FindComponent<Vorlan::Component::ApplicationSingleton>(
      "ApplicationSingletonSystem");
}

Vorlan::Component::Update* GetUpdate() {
  return Vorlan::FindComponent<Vorlan::Component::Update>("UpdateSystem");
}
