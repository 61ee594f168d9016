/*
 * Tests how adapter addresses and device records are joined into the list of network adapters, and
 * how the node id is chosen from that list. Most tests build both inputs by hand and pass their
 * own test for virtual adapters, so they do not depend on the machine. The registry-based test for
 * virtual adapters runs against a temporary platform root, and a last test queries the live system
 * and checks just the shape of the answers.
 */
#include "foundation/system/network_adapter.h"

#include <gtest/gtest.h>

#include <regex>

#include "foundation/system/win_registry.h"
#include "impl/network_adapter_query.h"
#include "platform_root_fixture.h"

namespace Vorlan {
namespace {

Platform::AdapterAddresses Adapter(const std::string& name, uint32_t type,
                                   std::vector<uint8_t> mac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}) {
  Platform::AdapterAddresses a;
  a.adapterName = name;
  a.friendlyName = std::wstring(name.begin(), name.end());
  // The join pairs an adapter with the device of the same description, so a Device built from the
  // same name matches it.
  a.description = a.friendlyName;
  a.physicalAddress = std::move(mac);
  a.ifType = type;
  a.operStatus = Platform::kIfOperStatusUp;
  return a;
}

// The default zeros describe a device that is shown and has no problem.
Platform::NetworkDevice Device(const std::wstring& name, uint32_t status = 0, uint32_t problem = 0) {
  Platform::NetworkDevice d;
  d.deviceDesc = name;
  d.status = status;
  d.problem = problem;
  return d;
}

bool NotVirtual(const std::string&) { return false; }

TEST(NetworkAdapterTest, JoinKeepsOnlyShownDevicesWithSixByteAddresses) {
  auto tunnel = Adapter("tun0", Platform::kIfTypeTunnel, {1, 2, 3, 4, 5, 6, 7, 8});
  auto absent = Adapter("eth9", Platform::kIfTypeEthernet);
  absent.operStatus = Platform::kIfOperStatusNotPresent;
  auto hidden = Adapter("eth8", Platform::kIfTypeEthernet);
  auto disabled = Adapter("eth1", Platform::kIfTypeEthernet);
  auto upper = Adapter("eth0", Platform::kIfTypeEthernet);
  // The Windows number for IPv6, which differs from the one in Linux headers.
  constexpr uint32_t kAfInet6 = 23;
  upper.unicast = {{Platform::kAfInet, 0xC0A80102, 24},
                   {kAfInet6, 0xFE800000, 64},
                   {Platform::kAfInet, 0x0A000001, 0}};
  upper.gateways = {0xC0A80101};
  upper.dnsServers = {0x08080808};
  upper.dnsSuffix = L"studio.example";
  upper.dhcpv4Server = 0xC0A801FE;
  // The devices "ETH1" and "Eth0" are spelled differently on purpose, as the join has to ignore
  // case.
  const auto adapters = JoinAdapters(
      {tunnel, absent, hidden, disabled, upper},
      {Device(L"tun0"), Device(L"eth9"), Device(L"eth8", Platform::kDnNoShowInDm),
       Device(L"ETH1", Platform::kDnHasProblem, Platform::kCmProbDisabled), Device(L"Eth0")},
      NotVirtual);
  // Three of the five drop out: tun0 for its eight-byte address, eth9 as not present and eth8 as
  // hidden. The disabled eth1 stays in the list, and the order of the adapters is kept.
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0].GetAdapterName(), "eth1");
  EXPECT_FALSE(adapters[0].IsEnable());
  const NetworkAdapter& eth0 = adapters[1];
  EXPECT_TRUE(eth0.IsEnable());
  EXPECT_TRUE(eth0.IsConnect());
  EXPECT_TRUE(eth0.IsEth());
  EXPECT_EQ(eth0.GetIpList(), (std::vector<std::pair<std::string, std::string>>{
                                  {"192.168.1.2", "255.255.255.0"}, {"10.0.0.1", "0.0.0.0"}}));
  EXPECT_EQ(eth0.GetGateways(), std::vector<std::string>{"192.168.1.1"});
  EXPECT_EQ(eth0.GetDnsServers(), std::vector<std::string>{"8.8.8.8"});
  EXPECT_EQ(eth0.GetDnsSuffixes(), std::vector<std::string>{"studio.example"});
  EXPECT_EQ(eth0.GetDhcpServer(), "192.168.1.254");
}

TEST(NetworkAdapterTest, HardwareDisabledAndOtherProblems) {
  const auto adapters = JoinAdapters(
      {Adapter("a", 6), Adapter("b", 6)},
      {Device(L"a", Platform::kDnHasProblem, Platform::kCmProbHardwareDisabled),
       Device(L"b", Platform::kDnHasProblem, 10)},
      NotVirtual);
  ASSERT_EQ(adapters.size(), 2u);
  // The two problem codes for disabled devices turn an adapter off; another problem, such as 10 on
  // "b", leaves it enabled.
  EXPECT_FALSE(adapters[0].IsEnable());
  EXPECT_TRUE(adapters[1].IsEnable());
}

TEST(NetworkAdapterTest, MacTextAndDefaults) {
  const auto adapters = JoinAdapters({Adapter("eth0", 6)}, {Device(L"eth0")}, NotVirtual);
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_EQ(adapters[0].GetMacText("-"), "00-1A-2B-3C-4D-5E");
  EXPECT_EQ(adapters[0].GetMacText(""), "001A2B3C4D5E");
  // An adapter made from a name alone has no address, so its text is empty without stray
  // separators, and it counts as enabled Ethernet that is not connected.
  NetworkAdapter bare("x");
  EXPECT_EQ(bare.GetMacText(":"), "");
  EXPECT_TRUE(bare.IsEth());
  EXPECT_TRUE(bare.IsEnable());
  EXPECT_FALSE(bare.IsConnect());
}

TEST(NetworkAdapterTest, NodeIdPrefersPhysicalEthernet) {
  const std::vector<uint8_t> wifiMac{0xAA, 0, 0, 0, 0, 1};
  const std::vector<uint8_t> wiredMac{0xBB, 0, 0, 0, 0, 2};
  const std::vector<uint8_t> zeros(6, 0);
  const auto isVirtual = [](const std::string& name) { return name.rfind("veth", 0) == 0; };
  // A physical Ethernet adapter (type 6) wins over an earlier Wi-Fi one (type 71), and without one
  // the first usable adapter is taken. The loopback (type 24) and virtual adapters are passed
  // over. An Ethernet adapter whose address is all zeros is still chosen, so the id is then zeros
  // and does not fall back to wlan0.
  const struct {
    std::vector<Platform::AdapterAddresses> adapters;
    const char* nodeId;
  } cases[] = {
      {{Adapter("wlan0", 71, wifiMac), Adapter("eth0", 6, wiredMac)}, "BB:00:00:00:00:02"},
      {{Adapter("wlan0", 71, wifiMac), Adapter("wlan1", 71, wiredMac)}, "AA:00:00:00:00:01"},
      {{Adapter("veth0", 6, wiredMac), Adapter("veth1", 71, wifiMac)}, "00:00:00:00:00:00"},
      {{Adapter("eth0", 6, zeros), Adapter("wlan0", 71, wifiMac)}, "00:00:00:00:00:00"},
      {{Adapter("lo", 24, wiredMac), Adapter("wlan0", 71, wifiMac)}, "AA:00:00:00:00:01"},
      {{}, "00:00:00:00:00:00"},
  };
  for (const auto& c : cases) {
    std::vector<Platform::NetworkDevice> devices;
    // Gives every adapter a matching device, so that the join drops none for lack of one.
    for (const auto& a : c.adapters) devices.push_back(Device(a.description));
    EXPECT_EQ(NodeIdOf(JoinAdapters(c.adapters, devices, isVirtual)), c.nodeId);
  }
}

class VirtualAdapterTest : public PlatformRootTest {
 protected:
  // Writes one entry of the registry's network class, which ties an adapter's instance id to its
  // characteristics. The number is stored as a four-byte DWORD, the id as a string.
  void AddClassEntry(const std::string& sub, const std::string& id, uint32_t characteristics) {
    const std::string path =
        "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002bE10318}\\" + sub;
    Platform::HKEY key = nullptr;
    const std::wstring wide(path.begin(), path.end());
    ASSERT_EQ(Platform::RegCreateKeyExW(Platform::PredefinedKey(Platform::kHkeyLocalMachine),
                                        wide.c_str(), 0, nullptr, 0,
                                        Platform::kKeyRead | Platform::kKeyWrite, nullptr, &key,
                                        nullptr),
              0);
    Platform::RegSetValueExW(key, L"Characteristics", 0, Platform::kRegDword,
                             reinterpret_cast<const uint8_t*>(&characteristics), 4);
    Platform::RegCloseKey(key);
    WinRegistry("HKEY_LOCAL_MACHINE\\" + path, false).SetString("NetCfgInstanceId", id);
  }
};

TEST_F(VirtualAdapterTest, CharacteristicsNeedBothPhysicalBits) {
  // 0x84 is 0x80 and 0x4 together. An adapter is physical when both are set, whatever else is:
  // 0x85 still passes, while either bit alone means virtual.
  const struct {
    uint32_t characteristics;
    bool isVirtual;
  } cases[] = {{0x84, false}, {0x85, false}, {0x4, true}, {0x80, true}, {0x1, true}};
  // Writes all entries before the first query, so that each lookup has to find its own id among
  // several subkeys.
  for (size_t i = 0; i < std::size(cases); ++i) {
    AddClassEntry("000" + std::to_string(i), "{ADAPTER-" + std::to_string(i) + "}",
                  cases[i].characteristics);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(IsVirtualAdapter("{ADAPTER-" + std::to_string(i) + "}"), cases[i].isVirtual)
        << std::hex << cases[i].characteristics;
  }
  EXPECT_FALSE(IsVirtualAdapter("{NO-ENTRY}"));
  // Entry 4 is virtual, so a match that ignored case would return true here.
  EXPECT_FALSE(IsVirtualAdapter("{adapter-4}"));  // instance ids match case-sensitively
}

TEST(NetworkAdapterLiveTest, ListsAdaptersWithMacsAndAnswersANodeId) {
  // CI machines may have only virtual adapters: the node id is then all zeros.
  for (const auto& adapter : GetNetworkAdapters()) {
    // Six pairs of hex digits and five separators make 17 characters.
    EXPECT_EQ(adapter.GetMacText(":").size(), 17u) << adapter.GetAdapterName();
    EXPECT_FALSE(adapter.IsLoopback());
  }
  EXPECT_TRUE(std::regex_match(GetNodeId(), std::regex("([0-9A-F]{2}:){5}[0-9A-F]{2}")))
      << GetNodeId();
}

}  // namespace
}  // namespace Vorlan
