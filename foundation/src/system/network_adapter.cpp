/*
 * Lists the machine's network adapters and derives a node id from their hardware addresses.
 * GetNetworkAdapters fetches two listings, devices with their status and adapters with their
 * addresses, and JoinAdapters matches them by name, asking the registry whether each match is
 * virtual. The outcome is a list of move-only NetworkAdapter objects, each owning one record that
 * its accessors read. NodeIdOf then picks a hardware address from that list. Nothing is cached, so
 * each call queries the system again.
 */
#include "foundation/system/network_adapter.h"

#include <cstdio>
#include <cwctype>
#include <map>

#include "foundation/exception/framework_exception.h"
#include "foundation/string/string_convert.h"
#include "foundation/system/win_registry.h"
#include "impl/network_adapter_query.h"

namespace Vorlan {
namespace {

const char kClassKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002bE10318}";
// Characteristics bits of a network class entry; IsVirtualAdapter wants both set before it takes
// an adapter for a physical one.
constexpr uint32_t kNcfPhysical = 0x4;
constexpr uint32_t kNcfHasUi = 0x80;

// Device names compare as _wcsicmp does.
struct WideLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      const wint_t x = std::towlower(static_cast<wint_t>(a[i]));
      const wint_t y = std::towlower(static_cast<wint_t>(b[i]));
      if (x != y) return x < y;
    }
    // With equal beginnings the shorter name sorts first. Names that differ only in case are
    // neither less nor greater, so the map holds them as one key.
    return a.size() < b.size();
  }
};
using DeviceTable = std::map<std::wstring, bool, WideLess>;

// Maps each shown device to whether it is enabled. The friendly name is preferred and the
// description is the fallback. When two devices share a name, the later one decides the value.
DeviceTable BuildDeviceTable(const std::vector<Platform::NetworkDevice>& devices) {
  DeviceTable table;
  for (const auto& device : devices) {
    const std::wstring& name = device.friendlyName.empty() ? device.deviceDesc : device.friendlyName;
    if (name.empty() || !device.statusKnown || (device.status & Platform::kDnNoShowInDm)) continue;
    // A problem alone does not mean disabled: only the two "disabled" problem codes do, and a
    // device with some other fault still counts as enabled.
    const bool disabled = (device.status & Platform::kDnHasProblem) &&
                          (device.problem == Platform::kCmProbDisabled ||
                           device.problem == Platform::kCmProbHardwareDisabled);
    table[name] = !disabled;
  }
  return table;
}

std::string MaskText(uint8_t prefix) {
  // Prefix 24 leaves 8 host bits: (1 << 8) - 1 is 0xFF, and its complement is 0xFFFFFF00. Prefix 0
  // needs its own case because shifting a 32-bit value by 32 is undefined; prefixes of 32 and more
  // give the full mask.
  const uint32_t mask = prefix == 0 ? 0 : prefix >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix)) - 1);
  return Platform::Ipv4ToText(mask);
}

std::vector<std::string> Texts(const std::vector<uint32_t>& addresses) {
  std::vector<std::string> texts;
  for (uint32_t a : addresses) texts.push_back(Platform::Ipv4ToText(a));
  return texts;
}

}  // namespace

// Builds an adapter that knows just its name; with no hardware address set, GetMacText answers an
// empty string.
NetworkAdapter::NetworkAdapter(const std::string& adapterName)
    : record_(std::make_unique<Record>()) {
  record_->adapterName = adapterName;
}
NetworkAdapter::NetworkAdapter(std::unique_ptr<Record> record) : record_(std::move(record)) {}
// Moving hands over the record and leaves the source without one. The accessors do not check for
// that, so a moved-from adapter must not be queried.
NetworkAdapter::NetworkAdapter(NetworkAdapter&&) noexcept = default;
NetworkAdapter& NetworkAdapter::operator=(NetworkAdapter&&) noexcept = default;
NetworkAdapter::~NetworkAdapter() = default;

std::string NetworkAdapter::GetAdapterName() const { return record_->adapterName; }
std::string NetworkAdapter::GetFriendlyName() const { return record_->friendlyName; }
std::string NetworkAdapter::GetDescription() const { return record_->description; }
std::string NetworkAdapter::GetDhcpServer() const { return record_->dhcpServer; }
std::vector<std::pair<std::string, std::string>> NetworkAdapter::GetIpList() const {
  return record_->ipList;
}
std::vector<std::string> NetworkAdapter::GetDnsServers() const { return record_->dnsServers; }
std::vector<std::string> NetworkAdapter::GetDnsSuffixes() const { return record_->dnsSuffixes; }
std::vector<std::string> NetworkAdapter::GetGateways() const { return record_->gateways; }
bool NetworkAdapter::IsLoopback() const { return record_->loopback; }
bool NetworkAdapter::IsEth() const { return record_->ethernet; }
bool NetworkAdapter::IsVirtual() const { return record_->isVirtual; }
bool NetworkAdapter::IsWireless() const { return record_->wireless; }
bool NetworkAdapter::IsEnable() const { return record_->enabled; }
bool NetworkAdapter::IsConnect() const { return record_->connected; }

std::string NetworkAdapter::GetMacText(const std::string& separator) const {
  if (!record_->mac) return std::string();
  std::string text;
  for (int i = 0; i < 6; ++i) {
    // Two hex digits and the terminating NUL.
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02X", record_->mac[i]);
    if (i > 0) text += separator;
    text += pair;
  }
  return text;
}

// Searches the network class entries for the one whose NetCfgInstanceId equals the adapter name.
// When none matches, or a registry read throws, the adapter counts as not virtual.
bool IsVirtualAdapter(const std::string& adapterName) {
  try {
    std::vector<std::string> subKeys;
    WinRegistry classKey(std::string("HKEY_LOCAL_MACHINE\\") + kClassKey, true, false, true);
    classKey.GetSubKeys(subKeys);
    for (const auto& sub : subKeys) {
      WinRegistry entry(std::string("HKEY_LOCAL_MACHINE\\") + kClassKey + "\\" + sub, true, false,
                        true);
      // HasValue answers false for a sub-key it cannot open, so such entries are skipped here; the
      // reads below would throw and end the whole search.
      if (!entry.HasValue("NetCfgInstanceId") || !entry.HasValue("Characteristics")) continue;
      if (entry.GetString("NetCfgInstanceId") != adapterName) continue;
      const uint32_t characteristics = entry.GetInt("Characteristics");
      // Virtual unless both bits are set: 0x84 gives false, while 0x4 alone gives true.
      return (characteristics & (kNcfPhysical | kNcfHasUi)) != (kNcfPhysical | kNcfHasUi);
    }
  } catch (const FrameworkException&) {
  }
  return false;
}

std::vector<NetworkAdapter> JoinAdapters(const std::vector<Platform::AdapterAddresses>& adapters,
                                         const std::vector<Platform::NetworkDevice>& devices,
                                         const std::function<bool(const std::string&)>& isVirtual) {
  const DeviceTable table = BuildDeviceTable(devices);
  std::vector<NetworkAdapter> result;
  for (const auto& a : adapters) {
    if (a.physicalAddress.size() != 6 || a.operStatus == Platform::kIfOperStatusNotPresent) continue;
    // The adapter's description must equal a device name, apart from letter case. Adapters without
    // a shown device are dropped, and the match later supplies the enabled flag.
    const auto device = table.find(a.description);
    if (device == table.end()) continue;
    auto record = std::make_unique<NetworkAdapter::Record>();
    record->adapterName = a.adapterName;
    record->description = WideToUtf8(a.description);
    record->friendlyName = WideToUtf8(a.friendlyName);
    // The size check above guarantees exactly six bytes, the number that GetMacText reads.
    record->mac.reset(new unsigned char[6]);
    std::copy(a.physicalAddress.begin(), a.physicalAddress.end(), record->mac.get());
    for (const auto& u : a.unicast) {
      if (u.family == Platform::kAfInet) {
        record->ipList.emplace_back(Platform::Ipv4ToText(u.address), MaskText(u.prefixLength));
      }
    }
    if (!a.dnsSuffix.empty()) record->dnsSuffixes.push_back(WideToUtf8(a.dnsSuffix));
    record->dnsServers = Texts(a.dnsServers);
    record->gateways = Texts(a.gateways);
    if (a.dhcpv4Server != 0) record->dhcpServer = Platform::Ipv4ToText(a.dhcpv4Server);
    record->loopback = a.ifType == Platform::kIfTypeSoftwareLoopback;
    record->wireless = a.ifType == Platform::kIfTypeIeee80211;
    record->ethernet = a.ifType == Platform::kIfTypeEthernet;
    // Asked only for adapters that passed the filters, which matters because IsVirtualAdapter
    // walks the registry on every call.
    record->isVirtual = isVirtual(a.adapterName);
    record->enabled = device->second;
    record->connected = a.operStatus == Platform::kIfOperStatusUp;
    result.emplace_back(std::move(record));
  }
  return result;
}

// Prefers the first Ethernet adapter that is neither virtual nor loopback, then takes the first
// such adapter of any type, for instance a wireless one. With no candidate it answers the all-zero
// address, never an empty string. The order of the list therefore decides between equals.
std::string NodeIdOf(const std::vector<NetworkAdapter>& adapters) {
  static const std::string kNone = "00:00:00:00:00:00";
  std::string result = kNone;
  for (const auto& a : adapters) {
    if (a.IsEth() && !a.IsVirtual() && !a.IsLoopback() && !a.GetMacText(":").empty()) {
      result = a.GetMacText(":");
      break;
    }
  }
  // An Ethernet adapter whose own address is all zeros counts as not found, so the second pass
  // still runs.
  if (result != kNone) return result;
  for (const auto& a : adapters) {
    if (!a.IsVirtual() && !a.IsLoopback() && !a.GetMacText(":").empty()) return a.GetMacText(":");
  }
  return result;
}

// A failure of either listing gives an empty list, not an exception: without devices there is
// nothing for the adapters to match.
std::vector<NetworkAdapter> GetNetworkAdapters() {
  std::vector<Platform::NetworkDevice> devices;
  Platform::GetNetworkDevices(&devices);  // a failed listing leaves the table empty
  std::vector<Platform::AdapterAddresses> adapters;
  if (Platform::GetAdaptersAddresses(
          Platform::kAfInet,
          Platform::kGaaFlagIncludeGateways | Platform::kGaaFlagIncludeAllInterfaces,
          &adapters) != 0) {
    return {};
  }
  return JoinAdapters(adapters, devices, IsVirtualAdapter);
}

std::string GetNodeId() { return NodeIdOf(GetNetworkAdapters()); }

}  // namespace Vorlan
