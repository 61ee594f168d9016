/*
 * Checks the one-line text that AdapterLine makes of a network adapter, comparing whole lines so
 * that order, separators and blanks all count. One case is a wired adapter with mostly default
 * fields, the other a wireless one with filled lists.
 */
#include "application/adapter_line.h"

#include <gtest/gtest.h>

#include <memory>

#include "foundation/system/network_adapter.h"

namespace Vorlan {
namespace {

// Takes a plain function pointer, so the fill lambdas cannot capture. The finished record is moved
// into the adapter, which then owns it.
NetworkAdapter Adapter(void (*fill)(NetworkAdapter::Record&)) {
  auto record = std::make_unique<NetworkAdapter::Record>();
  fill(*record);
  return NetworkAdapter(std::move(record));
}

TEST(AdapterLineTest, ListsEveryFieldWithEmptyListsLeftBlank) {
  struct Case {
    void (*fill)(NetworkAdapter::Record&);
    const char* line;
  } cases[] = {
      {[](NetworkAdapter::Record& r) {
         r.friendlyName = "eth0";
         r.description = "Wired";
         // Six bytes appear as twelve upper-case digits with leading zeros kept: 0x00, 0x11 begin
         // as "0011".
         r.mac.reset(new unsigned char[6]{0x00, 0x11, 0xAA, 0xBB, 0xCC, 0xDD});
         r.ipList = {{"10.0.0.2", "255.255.255.0"}};
       },
       "[eth0] | MAC:[0011AABBCCDD] | Device:[Wired] | IsEth:true | IsWireless:false | "
       "IsEnable:true | IsConnect:false | IsVirtual:false | DNSsuffix: | DHCP: | "
       "IP:<10.0.0.2|255.255.255.0> | DNS: | GATEWAY:"},
      {[](NetworkAdapter::Record& r) {
         r.friendlyName = "wlan0";
         r.ethernet = false;
         r.wireless = true;
         r.connected = true;
         // Only the first suffix is expected in the line: "lan" appears, "home" does not.
         r.dnsSuffixes = {"lan", "home"};
         r.dhcpServer = "10.0.0.1";
         // List items follow one another in angle brackets without a separator, address and mask
         // split by a bar.
         r.ipList = {{"10.0.0.5", "255.0.0.0"}, {"192.168.1.5", "255.255.255.0"}};
         r.dnsServers = {"1.1.1.1", "8.8.8.8"};
         r.gateways = {"10.0.0.1"};
       },
       "[wlan0] | MAC:[] | Device:[] | IsEth:false | IsWireless:true | IsEnable:true | "
       "IsConnect:true | IsVirtual:false | DNSsuffix:lan | DHCP:10.0.0.1 | "
       "IP:<10.0.0.5|255.0.0.0><192.168.1.5|255.255.255.0> | DNS:<1.1.1.1><8.8.8.8> | "
       "GATEWAY:<10.0.0.1>"},
  };
  for (const auto& c : cases) EXPECT_EQ(AdapterLine(Adapter(c.fill)), c.line);
}

}  // namespace
}  // namespace Vorlan
