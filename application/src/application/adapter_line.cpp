/*
 * Flattens one network adapter into a single log line: single-valued fields keep their label even
 * when the value is empty, while each list prints its entries in angle brackets and nothing when
 * it has none.
 */
#include "application/adapter_line.h"

#include <sstream>

#include "foundation/system/network_adapter.h"

namespace Vorlan {

std::string AdapterLine(const NetworkAdapter& adapter) {
  auto flag = [](bool value) { return value ? "true" : "false"; };
  std::ostringstream line;
  line << "[" << adapter.GetFriendlyName() << "]"
       << " | MAC:[" << adapter.GetMacText("") << "]"
       << " | Device:[" << adapter.GetDescription() << "]"
       << " | IsEth:" << flag(adapter.IsEth()) << " | IsWireless:" << flag(adapter.IsWireless())
       << " | IsEnable:" << flag(adapter.IsEnable()) << " | IsConnect:" << flag(adapter.IsConnect())
       << " | IsVirtual:" << flag(adapter.IsVirtual()) << " | DNSsuffix:";
  // Just the first suffix is shown; the empty check is needed because front() on an empty list is
  // undefined.
  const auto suffixes = adapter.GetDnsSuffixes();
  if (!suffixes.empty()) line << suffixes.front();
  line << " | DHCP:" << adapter.GetDhcpServer() << " | IP:";
  for (const auto& ip : adapter.GetIpList()) line << "<" << ip.first << "|" << ip.second << ">";
  line << " | DNS:";
  for (const auto& dns : adapter.GetDnsServers()) line << "<" << dns << ">";
  line << " | GATEWAY:";
  for (const auto& gateway : adapter.GetGateways()) line << "<" << gateway << ">";
  return line.str();
}

}  // namespace Vorlan
