#pragma once
// The join behind GetNetworkAdapters and GetNodeId, over the raw sources.
#include <functional>
#include <string>
#include <vector>

#include "foundation/system/network_adapter.h"
#include "platform/os/network.h"

namespace Vorlan {

// Takes the adapters whose hardware address is 6 bytes, whose status is not "not present" and
// whose description names a shown device (in any letter case); `isVirtual` judges by adapter
// name.
std::vector<NetworkAdapter> JoinAdapters(const std::vector<Platform::AdapterAddresses>& adapters,
                                         const std::vector<Platform::NetworkDevice>& devices,
                                         const std::function<bool(const std::string&)>& isVirtual);

// The network-class registry entries' judgement of an adapter name.
bool IsVirtualAdapter(const std::string& adapterName);

std::string NodeIdOf(const std::vector<NetworkAdapter>& adapters);

}  // namespace Vorlan
