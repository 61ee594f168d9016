#pragma once
// The HTTP server component ("HttpServerSystem"): named WebSocket server instances on which the
// program registers endpoints by path. One declaration, shared by the plug-in that provides it
// and the executable that finds it by name and reaches it through a dynamic cast.
//
// Threads: every endpoint callback runs on one of the component's I/O threads; those of one
// connection run one at a time, in this order: validate (during the handshake), connect, message
// for each received message, close. Connect is called once per accepted connection and close once
// when it ends, after its last message. SendText and SendBinary may be called from any thread and
// never block: each connection has a bounded queue, and a connection whose queue would overflow is
// closed. An instance holds a bounded number of connections; when it is full, the one that has
// gone longest without sending a message is closed for a newcomer, never one that sent a message
// in the last 15 s (a front end's heartbeat), and with all of them that active the newcomer is
// turned away.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace Vorlan {
namespace Http {

// Header names compare without regard to letter case (ASCII).
struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned char x = Lower(static_cast<unsigned char>(a[i]));
      const unsigned char y = Lower(static_cast<unsigned char>(b[i]));
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }
  static unsigned char Lower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
  }
};

using HeaderMap = std::map<std::string, std::string, CaseInsensitiveLess>;

// One WebSocket connection, shared by the component with the endpoint callbacks. Holding it
// keeps the object, not the connection: sends after close are dropped.
class WebsocketConnection {
 public:
  virtual ~WebsocketConnection() = default;
  // The handshake request's headers (repeated names joined with ", ").
  virtual HeaderMap GetRequestHeaders() const = 0;
  // A header of the handshake response; honoured only inside the validate callback.
  virtual void SetResponseHeader(const std::string& name, const std::string& value) = 0;
  // One text frame (the text must be UTF-8) / one binary frame; the bytes are copied.
  virtual void SendText(const std::string& text) = 0;
  virtual void SendBinary(const void* data, std::size_t size) = 0;
  // Unique among the component's connections for the life of the process.
  virtual uint64_t GetId() const = 0;
  // Ends the connection with a close frame carrying `status` and `reason` (at most 123 bytes of
  // UTF-8), after the messages already sent; later sends are dropped and later received
  // messages are not handed out. The close callback follows as for any end. Any thread.
  virtual void Close(uint16_t status, const std::string& reason) = 0;
};

using WebsocketConnectionPtr = std::shared_ptr<WebsocketConnection>;
using WebsocketConnectCallback = std::function<void(const WebsocketConnectionPtr&)>;
using WebsocketCloseCallback = std::function<void(const WebsocketConnectionPtr&)>;
// data holds the whole message; binary is true for a binary message.
using WebsocketMessageCallback =
    std::function<void(const WebsocketConnectionPtr&, const std::string& data, bool binary)>;
// true accepts the connection; false refuses the handshake with HTTP 403.
using WebsocketValidateCallback = std::function<bool(const WebsocketConnectionPtr&)>;
// Called with the payload of each pong the peer sends (answers to the keep-alive pings).
using WebsocketPongCallback =
    std::function<void(const WebsocketConnectionPtr&, const std::string& payload)>;

class Server {
 public:
  virtual ~Server() = default;
  // Registers (or replaces) the endpoint at `path`, the request target without its query. Empty
  // callbacks are allowed: an empty validate accepts. Returns false for an empty path.
  virtual bool AddWebsocketEndpoint(const std::string& path, WebsocketConnectCallback onConnect,
                                    WebsocketCloseCallback onClose,
                                    WebsocketMessageCallback onMessage,
                                    WebsocketValidateCallback onValidate,
                                    WebsocketPongCallback onPong) = 0;
  // The address and port the instance listens on (the port chosen by the system when the
  // setting asks for 0).
  virtual std::string GetAddress() const = 0;
  virtual uint16_t GetPort() const = 0;
};

}  // namespace Http

namespace Component {

class HttpServer {
 public:
  virtual ~HttpServer() = default;
  // The instance of that name ("websocket1".."websocket4"); null for an unknown name or an
  // instance that could not listen. Not owned; valid while the component is held.
  virtual Http::Server* GetServer(const std::string& name) = 0;
  // Lets the front ends in: every instance starts accepting and writes its "listening" line.
  // The host calls it once all its endpoints are registered, so that a front end that connects on
  // that line finds its path; until then connections wait in the listen backlog. Idempotent;
  // call it from the host's main thread after Start.
  virtual void Open() = 0;
};

}  // namespace Component
}  // namespace Vorlan
