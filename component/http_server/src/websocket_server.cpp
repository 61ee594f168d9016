/*
 * Accepts TCP connections, gives each a session on its own strand and holds the table of endpoints
 * those sessions look up by path. Listen has to succeed before StartAccepting; from then on the
 * accept loop and CloseAll take turns on the acceptor's strand. The mutex guards the endpoint and
 * session maps, which session strands and callers reach too. Sessions own a reference to the
 * server while the server keeps only weak ones to them, so neither holds the other for good, and a
 * session's destructor removes its entry through Forget.
 */
#include "websocket_server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "application_base/log/log_line.h"
#include "eviction_policy.h"
#include "websocket_session.h"

namespace Vorlan {
namespace Http {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Shared by the server instances of the process, so an id stays unique across them.
std::atomic<uint64_t> g_nextId{1};

constexpr unsigned kWarningsPerSecond = 10;
// A front end heartbeats at least every 10 s: one that sent a message this recently is never
// closed to make room.
constexpr std::chrono::seconds kActiveWindow{15};

}  // namespace

// Counts in windows of one second. With 25 calls in one window the first 10 pass and 15 are held
// back; the first call of the next window passes and reports 15.
bool LogLimiter::Allow(uint64_t& suppressed) {
  Vorlan::MutexLock lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (now - windowStart_ >= std::chrono::seconds(1)) {
    windowStart_ = now;
    inWindow_ = 0;
  }
  if (inWindow_ >= kWarningsPerSecond) {
    ++suppressed_;
    return false;
  }
  ++inWindow_;
  // Written only when the line may go out, so a caller reads it only after true. The count starts
  // again from zero here.
  suppressed = suppressed_;
  suppressed_ = 0;
  return true;
}

WebsocketServer::WebsocketServer(net::io_context& io, ServerSettings settings)
    : io_(io),
      settings_(std::move(settings)),
      origins_(settings_.allowedOrigins),
      acceptor_(net::make_strand(io)) {}

WebsocketServer::~WebsocketServer() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

bool WebsocketServer::Listen(std::string& error) {
  boost::system::error_code ec;
  // Takes a literal IPv4 or IPv6 address; a host name is not resolved and ends here as an error.
  const auto address = net::ip::make_address(settings_.address, ec);
  if (ec) {
    error = "bad address \"" + settings_.address + "\"";
    return false;
  }
  const tcp::endpoint endpoint(address, settings_.port);
  // A step runs only when the one before it left no error, so ec keeps the first failure. With
  // port 0 the system picks a free port, which is why the port is read back from the socket.
  if (!acceptor_.open(endpoint.protocol(), ec))
    if (!acceptor_.set_option(net::socket_base::reuse_address(true), ec))
      if (!acceptor_.bind(endpoint, ec))
        if (!acceptor_.listen(net::socket_base::max_listen_connections, ec))
          boundPort_ = acceptor_.local_endpoint(ec).port();
  if (ec) {
    // The text is taken first, because close overwrites ec.
    error = ec.message();
    acceptor_.close(ec);
    return false;
  }
  return true;
}

void WebsocketServer::StartAccepting() {
  net::post(acceptor_.get_executor(), [this] {
    accepting_ = true;
    Accept();
  });
}

void WebsocketServer::Accept() {
  // The new socket's executor is a fresh strand, so its session's handlers run one at a time
  // without holding up the acceptor.
  acceptor_.async_accept(net::make_strand(io_), [this](boost::system::error_code ec,
                                                       tcp::socket socket) {
    // CloseAll ends the loop here: closing the acceptor aborts the pending accept, and accepting_
    // catches an accept that had already completed.
    if (!accepting_ || ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and the like: take a breath rather than spin on the error.
      auto timer = std::make_shared<net::steady_timer>(acceptor_.get_executor(),
                                                       std::chrono::milliseconds(50));
      // The handler holds the timer itself; without that it would be destroyed on return and the
      // wait cancelled.
      timer->async_wait([this, timer](boost::system::error_code) {
        if (accepting_) Accept();
      });
      return;
    }
    // The surplus socket is closed without an HTTP answer, and the loop goes on to the next
    // connection.
    if (!MakeRoom()) {
      boost::system::error_code ignored;
      socket.close(ignored);
      uint64_t suppressed = 0;
      if (warnings_.Allow(suppressed))
        VORLAN_LOG(2, "HttpServerSystem::Accept")
            << "HttpServer " << settings_.name << " turned a connection away: "
            << "its " << settings_.maxConnections << " places (\"httpserver.max_connections\") "
            << "are held by connections that sent a message in the last " << kActiveWindow.count()
            << " s or are still closing"
            << (suppressed ? " (" + std::to_string(suppressed) + " similar lines left out)" : "");
    } else {
      const uint64_t id = g_nextId.fetch_add(1);
      auto session = std::make_shared<WebsocketSession>(shared_from_this(), std::move(socket), id);
      {
        Vorlan::MutexLock lock(mutex_);
        // A weak reference: the session lives on through the operations that Run starts.
        sessions_[id] = session;
      }
      session->Run();
    }
    Accept();
  });
}

bool WebsocketServer::MakeRoom() {
  // Sessions taken here may hold the last reference: they are let go only once mutex_ is
  // released, since a session's destructor takes it (Forget).
  std::vector<std::shared_ptr<WebsocketSession>> holding, closing;
  {
    // With a limit of 128, new connections are turned away once 256 entries exist, closing ones
    // included. An entry whose session is being destroyed still counts towards that size but no
    // longer locks below.
    Vorlan::MutexLock lock(mutex_);
    // Closed connections leave once their last operation has returned; should closes lag behind
    // a flood of new connections, do not let them pile up.
    if (sessions_.size() >= 2 * settings_.maxConnections) return false;
    for (const auto& entry : sessions_)
      if (auto session = entry.second.lock())
        (session->Closing() ? closing : holding).push_back(std::move(session));
  }
  closing.clear();
  if (holding.size() < settings_.maxConnections) return true;
  std::vector<EvictionCandidate> candidates;
  candidates.reserve(holding.size());
  for (const auto& session : holding)
    candidates.push_back({session->GetId(), session->QuietSince(), session->SentMessage()});
  const auto now = std::chrono::steady_clock::now();
  // No choice means that no candidate may be closed, and the new connection is turned away
  // instead.
  const auto chosen = ChooseEvictee(candidates, now, kActiveWindow);
  if (!chosen) return false;
  for (const auto& session : holding) {
    if (session->GetId() != *chosen) continue;
    uint64_t suppressed = 0;
    if (warnings_.Allow(suppressed))
      VORLAN_LOG(2, "HttpServerSystem::Accept")
          << "HttpServer " << settings_.name << " closes connection " << *chosen
          << " (no message for "
          << std::chrono::duration_cast<std::chrono::seconds>(now - session->QuietSince()).count()
          << " s) to make room for a new one: " << settings_.maxConnections
          << " connections are open (\"httpserver.max_connections\")"
          << (suppressed ? " (" + std::to_string(suppressed) + " similar lines left out)" : "");
    // Abort marks the session as closing before it returns, so the next call no longer counts it
    // as holding a place, even if its socket is still open.
    session->Abort();
  }
  return true;
}

void WebsocketServer::CloseAll() {
  // Only posts the work, so connections may still be open when CloseAll returns; the captured
  // pointer keeps the server alive until it has run.
  net::post(acceptor_.get_executor(), [self = shared_from_this()] {
    self->accepting_ = false;
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
    std::vector<std::shared_ptr<WebsocketSession>> open;
    {
      Vorlan::MutexLock lock(self->mutex_);
      for (auto& entry : self->sessions_)
        if (auto session = entry.second.lock()) open.push_back(std::move(session));
    }
    // Done outside the lock, since letting go of a last reference runs the session's destructor,
    // which takes the same mutex.
    for (auto& session : open) session->Abort();
  });
}

void WebsocketServer::ClearEndpoints() {
  Vorlan::MutexLock lock(mutex_);
  // Sessions that already looked up their endpoint share ownership of it and keep their callbacks;
  // later handshakes find none.
  endpoints_.clear();
}

std::size_t WebsocketServer::SessionCount() const {
  Vorlan::MutexLock lock(mutex_);
  return sessions_.size();
}

bool WebsocketServer::AddWebsocketEndpoint(const std::string& path,
                                           WebsocketConnectCallback onConnect,
                                           WebsocketCloseCallback onClose,
                                           WebsocketMessageCallback onMessage,
                                           WebsocketValidateCallback onValidate,
                                           WebsocketPongCallback onPong) {
  if (path.empty()) return false;
  auto endpoint = std::make_shared<const Endpoint>(Endpoint{std::move(onConnect),
                                                            std::move(onClose),
                                                            std::move(onMessage),
                                                            std::move(onValidate),
                                                            std::move(onPong)});
  Vorlan::MutexLock lock(mutex_);
  // Registering a path again replaces its callbacks for later handshakes only. An endpoint is
  // never changed in place, so sessions can use it without the lock.
  endpoints_[path] = std::move(endpoint);
  return true;
}

std::string WebsocketServer::GetAddress() const { return settings_.address; }

// The port actually bound, 0 until Listen has succeeded.
uint16_t WebsocketServer::GetPort() const { return boundPort_; }

std::shared_ptr<const Endpoint> WebsocketServer::FindEndpoint(const std::string& path) const {
  Vorlan::MutexLock lock(mutex_);
  const auto it = endpoints_.find(path);
  return it == endpoints_.end() ? nullptr : it->second;
}

// Runs from the session's destructor, so no code here may drop what could be a session's last
// reference while it holds mutex_.
void WebsocketServer::Forget(uint64_t id) {
  Vorlan::MutexLock lock(mutex_);
  sessions_.erase(id);
}

}  // namespace Http
}  // namespace Vorlan
