#pragma once
// Stand-ins for the adapter list (iphlpapi GetAdaptersAddresses) and the device manager's view
// of network devices (SetupAPI with CM_Get_DevNode_Status), over getifaddrs, sysfs and procfs.
//
// Every interface is one adapter and one device: adapter name, friendly name and description
// are the interface name. Interface types follow Windows: 6 Ethernet, 71 IEEE 802.11 (an
// Ethernet-type interface with a wireless part in sysfs), 24 software loopback, 131 tunnel,
// 1 other. The loopback interface reports no hardware address, as on Windows. A device is
// disabled (problem 22) while its interface is administratively down.
#include <cstdint>
#include <string>
#include <vector>

namespace Platform {

constexpr uint32_t kIfTypeOther = 1;
constexpr uint32_t kIfTypeEthernet = 6;
constexpr uint32_t kIfTypeSoftwareLoopback = 24;
constexpr uint32_t kIfTypeIeee80211 = 71;
constexpr uint32_t kIfTypeTunnel = 131;

constexpr uint32_t kIfOperStatusUp = 1;
constexpr uint32_t kIfOperStatusDown = 2;
constexpr uint32_t kIfOperStatusUnknown = 4;
constexpr uint32_t kIfOperStatusDormant = 5;
constexpr uint32_t kIfOperStatusNotPresent = 6;
constexpr uint32_t kIfOperStatusLowerLayerDown = 7;

constexpr uint32_t kAfInet = 2;
constexpr uint32_t kGaaFlagIncludeGateways = 0x80;
constexpr uint32_t kGaaFlagIncludeAllInterfaces = 0x100;

// IPv4 addresses are in host byte order.
struct UnicastAddress {
  uint32_t family = kAfInet;
  uint32_t address = 0;
  uint8_t prefixLength = 0;
};

struct AdapterAddresses {
  std::string adapterName;
  std::wstring friendlyName;
  std::wstring description;
  std::vector<uint8_t> physicalAddress;
  uint32_t ifType = kIfTypeOther;
  uint32_t operStatus = kIfOperStatusUnknown;
  std::vector<UnicastAddress> unicast;
  std::vector<uint32_t> dnsServers;
  std::vector<uint32_t> gateways;
  std::wstring dnsSuffix;
  uint32_t dhcpv4Server = 0;  // 0: none
};

// The adapters in interface index order; family kAfInet keeps IPv4 addresses only. Returns 0 or
// a Windows error code.
uint32_t GetAdaptersAddresses(uint32_t family, uint32_t flags,
                              std::vector<AdapterAddresses>* adapters);

constexpr uint32_t kDnHasProblem = 0x400;
constexpr uint32_t kDnNoShowInDm = 0x40000000;
constexpr uint32_t kCmProbDisabled = 22;
constexpr uint32_t kCmProbHardwareDisabled = 29;

// A present network-class device: its friendly name (empty when it has none), its description,
// and its node status and problem number (statusKnown false when the status query failed).
struct NetworkDevice {
  std::wstring friendlyName;
  std::wstring deviceDesc;
  bool statusKnown = true;
  uint32_t status = 0;
  uint32_t problem = 0;
};

// False when the devices cannot be listed.
bool GetNetworkDevices(std::vector<NetworkDevice>* devices);

// Dotted text of a host-order IPv4 address, as inet_ntoa gives it.
std::string Ipv4ToText(uint32_t address);

}  // namespace Platform
