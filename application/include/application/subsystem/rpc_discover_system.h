#pragma once
// RPC discovery through the registry. Initialize registers this process under
// "Software\Vorlan\Rpc\" (the executable's file name, holding its full path); Discover watches
// a peer's key and reports each new valid publication. The work is done by Rpc::AutoDiscover.
#include <cstdint>
#include <memory>
#include <string>

#include "application/component/rpc_discover.h"
#include "application_base/subsystem/subsystem.h"

namespace Vorlan {
namespace Rpc {

class AutoDiscoverImpl;

// Maps a published protocol text: whole text, letter case ignored; anything else is unknown.
Protocol ProtocolFromText(const std::string& text);

// Registers the process when made; polls the watched names every `periodSeconds` once the first
// Discover came. Discover and CancelDiscover may be called from any thread.
class AutoDiscover {
 public:
  AutoDiscover();
  AutoDiscover(const AutoDiscover&) = delete;
  AutoDiscover& operator=(const AutoDiscover&) = delete;
  ~AutoDiscover();  // stops

  uint32_t Discover(const std::string& name, const DiscoverCallback& callback,
                    uint32_t periodSeconds);
  void CancelDiscover(uint32_t id);
  // Ends polling and drops every registration; a later Discover polls again.
  void Stop();

 private:
  std::unique_ptr<AutoDiscoverImpl> impl_;
};

}  // namespace Rpc

class RpcDiscoverSystem : public Subsystem, public Component::RpcDiscover {
 public:
  static constexpr uint32_t kPollPeriodSeconds = 5;

  RpcDiscoverSystem();
  ~RpcDiscoverSystem() override;

  const char* GetName() const override;
  bool Initialize(Configuration& config) override;
  void Uninitialize() override;
  void Stop() override;

  // Valid between Initialize and Uninitialize.
  uint32_t Discover(const std::string& name, const Rpc::ShortDiscoverCallback& callback) override;
  uint32_t Discover(const std::string& name, const Rpc::DiscoverCallback& callback) override;
  void CancelDiscover(uint32_t id) override;

 private:
  std::unique_ptr<Rpc::AutoDiscover> discover_;
};

}  // namespace Vorlan
