/*
 * Answers adapter and device queries from Linux sources: getifaddrs for addresses, sysfs for state
 * and flags, /proc/net/route for gateways and /etc/resolv.conf for name servers.
 * GetAdaptersAddresses first folds the per-address records of getifaddrs into one entry per
 * interface index, then a second pass adds what is looked up by interface name. IPv4 addresses are
 * kept in host byte order, so values from socket structures and the route table go through ntohl,
 * and Ipv4ToText turns them back with htonl.
 */
#include "platform/os/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/os/last_error.h"
#include "platform/os/text.h"

namespace Platform {
namespace {

constexpr unsigned kArphrdEther = 1;
constexpr unsigned kArphrdLoopback = 772;

// Reads the first line without its newline. A missing or unreadable attribute gives an empty
// string, for which OperStatus and GetNetworkDevices each have a fallback.
std::string SysfsText(const std::string& iface, const std::string& file) {
  std::ifstream in("/sys/class/net/" + iface + "/" + file);
  std::string text;
  std::getline(in, text);
  return text;
}

bool SysfsExists(const std::string& iface, const std::string& entry) {
  return access(("/sys/class/net/" + iface + "/" + entry).c_str(), F_OK) == 0;
}

uint32_t InterfaceType(const std::string& iface, unsigned hardwareType) {
  if (hardwareType == kArphrdLoopback) return kIfTypeSoftwareLoopback;
  // Wireless cards report the Ethernet hardware type too, so only their sysfs entries tell the two
  // apart.
  if (hardwareType == kArphrdEther) {
    return SysfsExists(iface, "wireless") || SysfsExists(iface, "phy80211") ? kIfTypeIeee80211
                                                                            : kIfTypeEthernet;
  }
  if (hardwareType == 768 || hardwareType == 769 || hardwareType == 776 || hardwareType == 65534) {
    return kIfTypeTunnel;  // IP-in-IP, IPv6-in-IPv4, SIT, tun
  }
  return kIfTypeOther;
}

// The flags count only when operstate is empty or holds another word such as "unknown".
uint32_t OperStatus(const std::string& iface, unsigned flags) {
  const std::string state = SysfsText(iface, "operstate");
  if (state == "up") return kIfOperStatusUp;
  if (state == "down") return kIfOperStatusDown;
  if (state == "dormant") return kIfOperStatusDormant;
  if (state == "notpresent") return kIfOperStatusNotPresent;
  if (state == "lowerlayerdown") return kIfOperStatusLowerLayerDown;
  // Loopback and many virtual interfaces do not track their state.
  return (flags & IFF_UP) && (flags & IFF_RUNNING) ? kIfOperStatusUp : kIfOperStatusUnknown;
}

// Default gateways per interface from the kernel's IPv4 routing table.
std::map<std::string, std::vector<uint32_t>> Gateways() {
  std::map<std::string, std::vector<uint32_t>> gateways;
  std::ifstream in("/proc/net/route");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway;
    unsigned flags = 0;
    // Destination and gateway stay text here; std::hex matters for the flags alone, where "0003"
    // gives 3 and so has the gateway bit 0x2.
    fields >> iface >> destination >> gateway >> std::hex >> flags;
    constexpr unsigned kRtfGateway = 0x2;
    // A line with too few fields leaves the stream failed. A default route without the gateway bit
    // leads straight onto its link and has no address to list.
    if (!fields || destination != "00000000" || !(flags & kRtfGateway)) continue;
    // The table prints the address as the native value of its network-order bytes.
    const uint32_t raw = static_cast<uint32_t>(std::stoul(gateway, nullptr, 16));
    gateways[iface].push_back(ntohl(raw));
  }
  return gateways;
}

// Name servers are appended in file order. The suffix is the first word of the first search or
// domain line that has one; later lines do not replace it.
void ResolverSettings(std::vector<uint32_t>* servers, std::string* suffix) {
  std::ifstream in("/etc/resolv.conf");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key, value;
    fields >> key >> value;
    if (key == "nameserver") {
      in_addr address{};
      // inet_pton refuses IPv6 text for AF_INET, so those servers are passed over.
      if (inet_pton(AF_INET, value.c_str(), &address) == 1) servers->push_back(ntohl(address.s_addr));
    } else if ((key == "search" || key == "domain") && suffix->empty()) {
      *suffix = value;
    }
  }
}

// Counts the leading one bits of a host-order mask: 0xFFFFFF00 is shifted 24 times before its top
// bit is clear. Zeros move in from the right, so a full mask stops at 32.
uint8_t PrefixLength(uint32_t mask) {
  uint8_t bits = 0;
  while (mask & 0x80000000u) {
    ++bits;
    mask <<= 1;
  }
  return bits;
}

}  // namespace

std::string Ipv4ToText(uint32_t address) {
  in_addr a{};
  a.s_addr = htonl(address);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// A family other than kAfInet or 0 still lists the adapters, but without unicast addresses. The
// output is emptied before the first system call, so a failure leaves no old entries, and the map
// hands the adapters over in index order.
uint32_t GetAdaptersAddresses(uint32_t family, uint32_t /*flags*/,
                              std::vector<AdapterAddresses>* adapters) {
  if (adapters == nullptr) return kErrorInvalidParameter;
  adapters->clear();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return ErrorFromErrno(errno);
  std::map<unsigned, AdapterAddresses> byIndex;
  std::map<std::string, unsigned> flagsOf;
  // An interface appears once per address: its AF_PACKET record brings type and hardware address,
  // each AF_INET record one unicast address.
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    const std::string name = a->ifa_name;
    const unsigned index = if_nametoindex(a->ifa_name);
    AdapterAddresses& adapter = byIndex[index];
    adapter.adapterName = name;
    flagsOf[name] = a->ifa_flags;
    // Name and flags are stored before this check, so an interface without an address is listed
    // too.
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      adapter.ifType = InterfaceType(name, link->sll_hatype);
      if (link->sll_hatype != kArphrdLoopback) {
        adapter.physicalAddress.assign(link->sll_addr, link->sll_addr + link->sll_halen);
      }
    } else if (a->ifa_addr->sa_family == AF_INET && (family == kAfInet || family == 0)) {
      UnicastAddress address;
      address.address = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
      if (a->ifa_netmask != nullptr) {
        address.prefixLength = PrefixLength(
            ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr));
      }
      adapter.unicast.push_back(address);
    }
  }
  freeifaddrs(list);

  const auto gateways = Gateways();
  std::vector<uint32_t> dnsServers;
  std::string suffix;
  ResolverSettings(&dnsServers, &suffix);
  for (auto& [index, adapter] : byIndex) {
    (void)index;
    adapter.friendlyName = FromUtf8(adapter.adapterName);
    adapter.description = adapter.friendlyName;
    adapter.operStatus = OperStatus(adapter.adapterName, flagsOf[adapter.adapterName]);
    auto gw = gateways.find(adapter.adapterName);
    if (gw != gateways.end()) {
      adapter.gateways = gw->second;
      // The resolver is the machine's, reached through the adapters that route outward.
      adapter.dnsServers = dnsServers;
      adapter.dnsSuffix = FromUtf8(suffix);
    }
    // The move comes last because adapterName is the lookup key for state, flags and gateways
    // above.
    adapters->push_back(std::move(adapter));
  }
  return kErrorSuccess;
}

bool GetNetworkDevices(std::vector<NetworkDevice>* devices) {
  if (devices == nullptr) return false;
  devices->clear();
  struct if_nameindex* names = if_nameindex();
  if (names == nullptr) return false;
  // The array ends with an entry of index 0 and a null name.
  for (struct if_nameindex* n = names; n->if_index != 0 && n->if_name != nullptr; ++n) {
    NetworkDevice device;
    device.deviceDesc = FromUtf8(n->if_name);
    const std::string flags = SysfsText(n->if_name, "flags");
    // The attribute is hex text such as "0x1003", whose prefix stoul accepts in base 16. An
    // unreadable one counts as 0, so the device is reported as disabled.
    const unsigned long value = flags.empty() ? 0 : std::stoul(flags, nullptr, 16);
    if (!(value & IFF_UP)) {
      device.status = kDnHasProblem;
      device.problem = kCmProbDisabled;
    }
    devices->push_back(device);
  }
  if_freenameindex(names);
  return true;
}

}  // namespace Platform
