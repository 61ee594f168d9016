#pragma once
// The program's handles on framework components that not every installation has. Plain pointers
// owned by their subsystems, valid from the end of Init to the start of Uninit; null when the
// component is absent. Callable from any thread.
namespace Vorlan {
namespace Component {
class ApplicationSingleton;
class Update;
}  // namespace Component
}  // namespace Vorlan

// "ApplicationSingletonSystem"; always there after Init.
Vorlan::Component::ApplicationSingleton* GetApplicationSingleton();
// "UpdateSystem": null unless the update plug-in is loaded and active (it is not by default).
// Every user tests it for null and skips what needs it.
Vorlan::Component::Update* GetUpdate();
