/*
 * Gives plug-ins default answers to the loader's hooks: accept the load, do nothing before unload,
 * declare no dependencies; the application pointer is returned as it was received.
 */
#include "application_base/subsystem/dynamic_subsystem.h"

namespace Vorlan {

DynamicSubsystem::DynamicSubsystem(Application* application) : application_(application) {}
DynamicSubsystem::~DynamicSubsystem() = default;

bool DynamicSubsystem::Accept() { return true; }
void DynamicSubsystem::BeforeUnload() {}
std::vector<std::string> DynamicSubsystem::GetDependencies() { return {}; }
Application* DynamicSubsystem::GetApplication() { return application_; }

}  // namespace Vorlan
