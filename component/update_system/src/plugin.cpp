// The library's exports: the one UpdateSystem object.
#include "component/dynamic_subsystem/plugin_exports.h"
#include "update_system.h"

VORLAN_DYNAMIC_SUBSYSTEM(Vorlan::UpdateSystem)
