#pragma once
// One named server instance of the component: an acceptor on its address and port and the
// WebSocket endpoints registered on it by path. Accepted connections run on strands of the
// component's shared I/O context.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "component/http_server/http_server.h"
#include "foundation/thread/thread_annotations.h"
#include "origin_policy.h"

namespace Vorlan {
namespace Http {

class WebsocketSession;

struct ServerSettings {
  std::string name;
  std::string address = "127.0.0.1";
  uint16_t port = 0;
  std::size_t maxMessageBytes = 1 << 20;   // largest message accepted from a peer
  std::size_t sendQueueBytes = 1 << 20;    // bytes waiting per connection before it is closed
  std::size_t maxConnections = 128;        // open and handshaking connections of this instance;
                                           // when full, the longest silent one makes room
  std::chrono::seconds handshakeTimeout{10};
  std::chrono::seconds idleTimeout{30};    // a ping goes out after half of it
  std::chrono::seconds sendTimeout{30};    // a peer that takes nothing of what waits for it
                                           // this long is let go, heartbeats or not
  std::vector<std::string> allowedOrigins; // see OriginPolicy
};

struct Endpoint {
  WebsocketConnectCallback onConnect;
  WebsocketCloseCallback onClose;
  WebsocketMessageCallback onMessage;
  WebsocketValidateCallback onValidate;
  WebsocketPongCallback onPong;
};

// A small rate limit for warnings that a peer can provoke at will.
class LogLimiter {
 public:
  // true when a line may be written now; `suppressed` receives how many were held back since.
  bool Allow(uint64_t& suppressed) EXCLUDES(mutex_);

 private:
  Vorlan::Mutex mutex_;
  std::chrono::steady_clock::time_point windowStart_ GUARDED_BY(mutex_);
  unsigned inWindow_ GUARDED_BY(mutex_) = 0;
  uint64_t suppressed_ GUARDED_BY(mutex_) = 0;
};

class WebsocketServer : public Server, public std::enable_shared_from_this<WebsocketServer> {
 public:
  WebsocketServer(boost::asio::io_context& io, ServerSettings settings);
  ~WebsocketServer() override;

  // Binds and listens; false (with the reason in `error`) when the address cannot be used.
  bool Listen(std::string& error);
  void StartAccepting();
  // Closes the acceptor and every connection (each gets its close callback on its strand).
  void CloseAll();
  void ClearEndpoints() EXCLUDES(mutex_);
  std::size_t SessionCount() const EXCLUDES(mutex_);

  bool AddWebsocketEndpoint(const std::string& path, WebsocketConnectCallback onConnect,
                            WebsocketCloseCallback onClose, WebsocketMessageCallback onMessage,
                            WebsocketValidateCallback onValidate,
                            WebsocketPongCallback onPong) override;
  std::string GetAddress() const override;
  uint16_t GetPort() const override;

  // For the sessions.
  const ServerSettings& Settings() const { return settings_; }
  const OriginPolicy& Origins() const { return origins_; }
  std::shared_ptr<const Endpoint> FindEndpoint(const std::string& path) const EXCLUDES(mutex_);
  void Forget(uint64_t id) EXCLUDES(mutex_);
  LogLimiter& Warnings() { return warnings_; }

 private:
  void Accept();
  // True when a new connection may be taken: the instance is below its limit, or the connection
  // that has gone longest without sending a message has been closed for it (acceptor's strand).
  bool MakeRoom() EXCLUDES(mutex_);

  boost::asio::io_context& io_;
  const ServerSettings settings_;
  const OriginPolicy origins_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t boundPort_ = 0;
  std::atomic<bool> accepting_{false};
  LogLimiter warnings_;

  mutable Vorlan::Mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const Endpoint>> endpoints_ GUARDED_BY(mutex_);
  std::unordered_map<uint64_t, std::weak_ptr<WebsocketSession>> sessions_ GUARDED_BY(mutex_);
};

}  // namespace Http
}  // namespace Vorlan
