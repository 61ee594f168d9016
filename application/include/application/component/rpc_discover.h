#pragma once
// Discovery of named local RPC peers that publish themselves in the registry
// ("RpcDiscoverSystem"). Callbacks run on the discovery timer's thread, or on the caller's thread
// for the first look inside Discover; they must not call back into the same object.
#include <cstdint>
#include <functional>
#include <string>

namespace Vorlan {
namespace Rpc {

enum Protocol : int32_t {
  kProtocolUnknown = 0,
  kProtocolCustom = 1,
  kProtocolVorlanRpc = 2,
  kProtocolHttp = 3,
  kProtocolHttps = 4,
};

using DiscoverCallback =
    std::function<void(const std::string& name, unsigned short port, Protocol protocol)>;
using ShortDiscoverCallback = std::function<void(const std::string& name, unsigned short port)>;

}  // namespace Rpc

namespace Component {

class RpcDiscover {
 public:
  // Both return the registration id, 0 for an empty callback.
  virtual uint32_t Discover(const std::string& name, const Rpc::ShortDiscoverCallback& callback) = 0;
  virtual uint32_t Discover(const std::string& name, const Rpc::DiscoverCallback& callback) = 0;
  virtual void CancelDiscover(uint32_t id) = 0;
  virtual ~RpcDiscover() = default;
};

}  // namespace Component
}  // namespace Vorlan
