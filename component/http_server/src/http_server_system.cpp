// The "HttpServerSystem" plug-in: four WebSocket server instances, "websocket1".."websocket4",
// sharing one I/O context with a small fixed number of threads. The instances bind and listen from
// Initialize (so a port in use shows at start-up), run their I/O threads from Start and accept
// from Open, once the host has registered its endpoints; Stop ends every connection, each with
// its close callback, and joins the threads.
//
// Settings (all optional), per instance <name>:
//   httpserver.<name>.address   listening address, "127.0.0.1"
//   httpserver.<name>.port      listening port, 18081..18084; 0 lets the system choose
//   httpserver.threads          I/O threads, 2
//   httpserver.allowed_origins  browser origins allowed to connect, "loopback" (see OriginPolicy)
//   httpserver.max_message_size, httpserver.send_queue_limit  bytes, 1 MiB each
//   httpserver.max_connections  per instance, 128; when full, the connection that has gone
//                               longest without a message is closed for a new one
//   httpserver.handshake_timeout, httpserver.idle_timeout  seconds, 10 and 30
//   httpserver.send_timeout     seconds, 30: a connection whose peer takes nothing of what
//                               waits for it this long is closed, whatever it sends
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "application/component/logger.h"
#include "application_base/log/log_line.h"
#include "component/dynamic_subsystem/component_getters.h"
#include "component/dynamic_subsystem/plugin_exports.h"
#include "component/http_server/http_server.h"
#include "foundation/config/configuration.h"
#include "platform/os/thread_name.h"
#include "websocket_server.h"

namespace Vorlan {

namespace {

namespace net = boost::asio;

constexpr const char* kInstances[] = {"websocket1", "websocket2", "websocket3", "websocket4"};
constexpr uint16_t kFirstDefaultPort = 18081;

class HttpServerSystem : public DynamicSubsystem, public Component::HttpServer {
 public:
  explicit HttpServerSystem(Application* application) : DynamicSubsystem(application) {}
  ~HttpServerSystem() override {
    Shutdown();
    servers_.clear();
    io_.reset();
  }

  const char* GetName() const override { return "HttpServerSystem"; }

  bool Initialize(Configuration& config) override {
    if (auto* logger = GetLogger()) SetLogSink(logger->GetLogCallback());
    threads_ = std::clamp(config.GetInt("httpserver.threads", 2), 1, 8);
    io_ = std::make_unique<net::io_context>(threads_);
    uint16_t defaultPort = kFirstDefaultPort;
    for (const char* name : kInstances) {
      Http::ServerSettings settings = ReadSettings(config, name, defaultPort++);
      auto server = std::make_shared<Http::WebsocketServer>(*io_, settings);
      std::string error;
      if (server->Listen(error)) {
        servers_[name] = std::move(server);
      } else {
        VORLAN_LOG(3, "HttpServerSystem::Initialize")
            << "HttpServer " << name << " cannot listen on " << settings.address << ":"
            << settings.port << ": " << error;
      }
    }
    return true;
  }

  void Start() override {
    if (!io_ || running_) return;
    running_ = true;
    guard_.emplace(net::make_work_guard(*io_));
    for (int i = 0; i < threads_; ++i)
      threads_list_.emplace_back([this] {
        Platform::SetCurrentThreadName("HttpServer-io");
        io_->run();
      });
  }

  void Stop() override { Shutdown(); }

  void Uninitialize() override {
    Shutdown();
    // The callbacks hold their owners; let go of them before those owners are torn down.
    for (auto& entry : servers_) entry.second->ClearEndpoints();
  }

  void Open() override {
    if (!running_ || open_) return;
    open_ = true;
    for (auto& entry : servers_) {
      entry.second->StartAccepting();
      VORLAN_LOG(1, "HttpServerSystem::Open")
          << "HttpServer " << entry.first << " listening on " << entry.second->GetAddress() << ":"
          << entry.second->GetPort();
    }
  }

  Http::Server* GetServer(const std::string& name) override {
    const auto it = servers_.find(name);
    return it == servers_.end() ? nullptr : it->second.get();
  }

 private:
  static Http::ServerSettings ReadSettings(Configuration& config, const std::string& name,
                                           uint16_t defaultPort) {
    Http::ServerSettings s;
    const std::string prefix = "httpserver." + name + ".";
    s.name = name;
    s.address = config.GetString(prefix + "address", s.address);
    const int port = config.GetInt(prefix + "port", defaultPort);
    s.port = port >= 0 && port <= 65535 ? static_cast<uint16_t>(port) : defaultPort;
    const auto bytes = [&config](const char* key, std::size_t fallback) {
      const unsigned value = config.GetUInt(key, static_cast<unsigned>(fallback));
      return value ? static_cast<std::size_t>(value) : fallback;
    };
    s.maxMessageBytes = bytes("httpserver.max_message_size", s.maxMessageBytes);
    s.sendQueueBytes = bytes("httpserver.send_queue_limit", s.sendQueueBytes);
    s.maxConnections = bytes("httpserver.max_connections", s.maxConnections);
    const auto seconds = [&config](const char* key, std::chrono::seconds fallback) {
      const unsigned value = config.GetUInt(key, static_cast<unsigned>(fallback.count()));
      return value ? std::chrono::seconds(value) : fallback;
    };
    s.handshakeTimeout = seconds("httpserver.handshake_timeout", s.handshakeTimeout);
    s.idleTimeout = seconds("httpserver.idle_timeout", s.idleTimeout);
    s.sendTimeout = seconds("httpserver.send_timeout", s.sendTimeout);
    if (config.Has("httpserver.allowed_origins")) {
      try {
        s.allowedOrigins = config.GetStringArray("httpserver.allowed_origins");
      } catch (...) {
      }
    }
    return s;
  }

  // Ends every connection (their close callbacks run on the I/O threads), then the threads.
  void Shutdown() {
    if (!running_) return;
    running_ = false;
    for (auto& entry : servers_) entry.second->CloseAll();
    guard_.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline && OpenSessions() > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (OpenSessions() > 0) {
      VORLAN_LOG(2, "HttpServerSystem::Stop")
          << "HttpServer: " << OpenSessions() << " connections did not end in time";
      io_->stop();
    }
    for (auto& thread : threads_list_) thread.join();
    threads_list_.clear();
  }

  std::size_t OpenSessions() const {
    std::size_t count = 0;
    for (const auto& entry : servers_) count += entry.second->SessionCount();
    return count;
  }

  int threads_ = 2;
  std::unique_ptr<net::io_context> io_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard_;
  std::map<std::string, std::shared_ptr<Http::WebsocketServer>> servers_;
  std::vector<std::thread> threads_list_;
  bool running_ = false;  // life-cycle thread only
  bool open_ = false;     // life-cycle thread only
};

}  // namespace

}  // namespace Vorlan

VORLAN_DYNAMIC_SUBSYSTEM(Vorlan::HttpServerSystem)
