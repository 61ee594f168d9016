#pragma once
// The machine's IPv4 network adapters with their names, addresses and state, and the MAC
// address text derived from them. No shared state; any thread, also concurrently.
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Vorlan {

class NetworkAdapter {
 public:
  struct Record {
    std::string adapterName;
    std::string friendlyName;
    std::string description;
    std::string dhcpServer;
    std::vector<std::pair<std::string, std::string>> ipList;  // {address, subnet mask}
    std::vector<std::string> gateways;
    std::vector<std::string> dnsServers;
    std::vector<std::string> dnsSuffixes;
    std::unique_ptr<unsigned char[]> mac;  // 6 bytes; absent until set
    bool loopback = false;
    bool ethernet = true;
    bool isVirtual = false;
    bool wireless = false;
    bool enabled = true;
    bool connected = false;
  };

  // A record with this adapter name and nothing else set.
  explicit NetworkAdapter(const std::string& adapterName);
  explicit NetworkAdapter(std::unique_ptr<Record> record);
  NetworkAdapter(NetworkAdapter&&) noexcept;
  NetworkAdapter& operator=(NetworkAdapter&&) noexcept;
  ~NetworkAdapter();

  std::string GetAdapterName() const;
  std::string GetFriendlyName() const;
  std::string GetDescription() const;
  std::string GetDhcpServer() const;
  std::vector<std::pair<std::string, std::string>> GetIpList() const;
  std::vector<std::string> GetDnsServers() const;
  std::vector<std::string> GetDnsSuffixes() const;
  std::vector<std::string> GetGateways() const;
  // The 6 bytes as upper-case hexadecimal pairs joined by `separator`; empty without a MAC.
  std::string GetMacText(const std::string& separator) const;
  bool IsLoopback() const;
  bool IsEth() const;
  bool IsVirtual() const;
  bool IsWireless() const;
  bool IsEnable() const;
  bool IsConnect() const;

 private:
  std::unique_ptr<Record> record_;
};

// The adapters in the system's list order; empty when nothing qualifies or a query fails.
std::vector<NetworkAdapter> GetNetworkAdapters();

// The first physical Ethernet adapter's MAC text ("AA:BB:..."), else the first physical one of
// any type, else "00:00:00:00:00:00".
std::string GetNodeId();

}  // namespace Vorlan
