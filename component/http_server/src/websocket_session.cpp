/*
 * Reads and checks an upgrade request, then carries messages both ways until the connection ends.
 * Run leads to OnRequest, which answers with an HTTP refusal or starts the WebSocket handshake;
 * OnAccepted then starts the read loop and the send watch. Outgoing data passes from Send over the
 * strand to Enqueue, Write and OnWrite, one message in flight at a time. Once accepted, a failed
 * read is the only way into Finish, so code that ends the connection closes the socket and lets
 * the pending read report it. Pending operations hold a shared pointer that keeps the session
 * alive.
 */
#include "websocket_session.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <iterator>

#include "application_base/log/log_line.h"
#include "platform/os/tcp_send_state.h"

namespace Vorlan {
namespace Http {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;

namespace {

// A longer request header fails the read, and the connection is closed without an answer.
constexpr std::size_t kRequestHeaderLimit = 16 * 1024;

// The kernel's send buffer of each connection. Left to itself it grows to 4 MiB for a peer that
// reads nothing, beside the program's own queue (httpserver.send_queue_limit, 1 MiB). The kernel
// doubles the value for its bookkeeping and then holds at most about 190 KiB of data, so the two
// together stay within 1.25 MiB; a reading peer still takes about 190 KiB per round trip, far
// more than a front end is ever sent in one.
constexpr int kSendBufferBytes = 128 * 1024;

// RFC 7230 token characters; anything else in a header name could split the response.
bool IsHeaderName(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    std::string("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string::npos;
    if (!ok) return false;
  }
  return true;
}

bool IsHeaderValue(const std::string& value) {
  // A line break would end the header and start another. The length 3 is given because the set
  // contains a NUL, at which a plain literal would be cut short.
  return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// RFC 6455: the key is the base64 of 16 bytes, which is 22 characters and "==".
bool IsHandshakeKey(beast::string_view key) {
  while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.remove_prefix(1);
  while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
  if (key.size() != 24 || key.substr(22) != "==") return false;
  // The unsigned type matters: isalnum is undefined for negative values other than EOF.
  for (unsigned char c : key.substr(0, 22)) {
    if (!std::isalnum(c) && c != '+' && c != '/') return false;
  }
  return true;
}

}  // namespace

// Both timers share the stream's strand, so their handlers never overlap with reads or writes. The
// quiet time starts now, which gives a connection that never sends a message an age by which
// MakeRoom can compare it.
WebsocketSession::WebsocketSession(std::shared_ptr<WebsocketServer> server,
                                   net::ip::tcp::socket socket, uint64_t id)
    : server_(std::move(server)),
      id_(id),
      ws_(std::move(socket)),
      closeDeadline_(ws_.get_executor()),
      sendWatchTimer_(ws_.get_executor()),
      sendWatch_(server_->Settings().sendTimeout),
      quietSince_(std::chrono::steady_clock::now().time_since_epoch().count()) {
  // Front-end messages are small and answered one by one: do not hold them back to coalesce.
  beast::error_code ignored;
  auto& tcp = beast::get_lowest_layer(ws_).socket();
  // Errors are ignored: without these options the connection still works, only with the system's
  // defaults.
  tcp.set_option(net::ip::tcp::no_delay(true), ignored);
  tcp.set_option(net::socket_base::send_buffer_size(kSendBufferBytes), ignored);
}

// Runs on whichever thread lets go last and takes the server's mutex, so that mutex must not be
// held there.
WebsocketSession::~WebsocketSession() { server_->Forget(id_); }

// Needs a shared pointer to the session to exist already, which is why the constructor cannot
// start the read itself.
void WebsocketSession::Run() {
  net::dispatch(ws_.get_executor(), [self = shared_from_this()] {
    self->parser_.emplace();
    self->parser_->header_limit(kRequestHeaderLimit);
    // This deadline covers the whole request header, so a peer that sends it byte by byte gains no
    // extra time.
    beast::get_lowest_layer(self->ws_).expires_after(self->server_->Settings().handshakeTimeout);
    // Reads from the TCP stream below the WebSocket layer, which takes over only with
    // async_accept.
    http::async_read(self->ws_.next_layer(), self->buffer_, *self->parser_,
                     [self](beast::error_code ec, std::size_t) { self->OnRequest(ec); });
  });
}

void WebsocketSession::OnRequest(beast::error_code ec) {
  if (ec) {
    CloseSocket();
    return;
  }
  const auto& request = parser_->get();
  if (!websocket::is_upgrade(request)) {
    Refuse(http::status::bad_request, "WebSocket only");
    return;
  }
  // Beast takes the first key of any length up to 24; a key sent twice is ambiguous.
  const auto keys = request.equal_range(http::field::sec_websocket_key);
  if (keys.first == keys.second || std::next(keys.first) != keys.second ||
      !IsHandshakeKey(keys.first->value())) {
    Refuse(http::status::bad_request, "bad Sec-WebSocket-Key");
    return;
  }
  // The query is left out of the lookup: "/feed?x=1" finds the endpoint "/feed". Without a "?"
  // find returns npos and the whole target is kept.
  const std::string target(request.target());
  const std::string path = target.substr(0, target.find('?'));
  endpoint_ = server_->FindEndpoint(path);
  if (!endpoint_) {
    Refuse(http::status::not_found, "no such endpoint");
    return;
  }
  for (const auto& field : request) {
    // A repeated header is joined in order of arrival: the values "a" and "b" become "a, b".
    const std::string name(field.name_string());
    auto [it, inserted] = requestHeaders_.emplace(name, std::string(field.value()));
    if (!inserted) it->second += ", " + std::string(field.value());
  }
  const auto origin = request.find(http::field::origin);
  const bool hasOrigin = origin != request.end();
  const std::string originText = hasOrigin ? std::string(origin->value()) : std::string();
  // Checked before the validate callback, so that callback never sees a request from a refused
  // origin.
  if (!server_->Origins().Allows(hasOrigin, originText)) {
    uint64_t suppressed = 0;
    if (server_->Warnings().Allow(suppressed)) {
      VORLAN_LOG(2, "HttpServerSystem::Handshake")
          << "HttpServer " << server_->Settings().name << " refused a WebSocket from origin \""
          << originText << "\"; allow it in the setting \"httpserver.allowed_origins\""
          << (suppressed ? " (" + std::to_string(suppressed) + " similar lines left out)" : "");
    }
    Refuse(http::status::forbidden, "origin not allowed");
    return;
  }

  bool accepted = true;
  if (endpoint_->onValidate) {
    // Opens the span in which SetResponseHeader takes headers. The callback runs on the strand, so
    // this connection waits for it; an exception counts as a refusal.
    validating_ = true;
    try {
      accepted = endpoint_->onValidate(shared_from_this());
    } catch (const std::exception& e) {
      VORLAN_LOG(3, "HttpServerSystem::Handshake") << "validate callback failed: " << e.what();
      accepted = false;
    } catch (...) {
      VORLAN_LOG(3, "HttpServerSystem::Handshake") << "validate callback failed";
      accepted = false;
    }
    validating_ = false;
  }
  if (!accepted) {
    Refuse(http::status::forbidden, "refused");
    return;
  }

  const ServerSettings& settings = server_->Settings();
  std::vector<std::pair<std::string, std::string>> headers;
  {
    Vorlan::MutexLock lock(responseMutex_);
    headers.swap(responseHeaders_);
  }
  // The decorator runs while the response is built and owns its copy of the headers. As set
  // replaces a field of the same name, the last of two equal names wins, and a callback can
  // replace the Server field.
  ws_.set_option(websocket::stream_base::decorator([headers](websocket::response_type& response) {
    response.set(http::field::server, "HttpServerSystem");
    for (const auto& header : headers) response.set(header.first, header.second);
  }));
  // The last value turns on keep-alive pings, so a silent but living peer answers them and does
  // not hit the idle time-out.
  ws_.set_option(websocket::stream_base::timeout{settings.handshakeTimeout, settings.idleTimeout,
                                                 true});
  // A longer message fails the read, which ends the connection through Finish.
  ws_.read_message_max(settings.maxMessageBytes);
  // Captures the plain pointer: the stream belongs to the session, so a shared pointer stored in
  // it would keep the session alive for ever.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong && endpoint_->onPong)
      Call("pong", endpoint_->onPong, shared_from_this(), std::string(payload));
  });
  // The WebSocket stream keeps its own time-outs from here on, and the TCP stream's deadline from
  // Run would otherwise cut the connection off.
  beast::get_lowest_layer(ws_).expires_never();
  ws_.async_accept(request, [self = shared_from_this()](beast::error_code error) {
    self->OnAccepted(error);
  });
}

// Used only before the handshake. Setting finished_ means no close callback follows, as no connect
// callback ran. The response is a member because the write refers to it until it completes, and
// the deadline from Run still limits that write.
void WebsocketSession::Refuse(http::status status, const std::string& reason) {
  finished_ = true;
  closed_ = true;
  refusal_ = std::make_shared<http::response<http::string_body>>(status, 11);
  refusal_->set(http::field::server, "HttpServerSystem");
  refusal_->set(http::field::content_type, "text/plain");
  refusal_->keep_alive(false);
  refusal_->body() = reason + "\n";
  refusal_->prepare_payload();
  http::async_write(ws_.next_layer(), *refusal_,
                    [self = shared_from_this()](beast::error_code, std::size_t) {
                      self->CloseSocket();
                    });
}

void WebsocketSession::OnAccepted(beast::error_code ec) {
  // The handshake was given the request inside the parser, so it is released only now.
  parser_.reset();
  // Close or Abort may have been called since the validate callback began; then neither the
  // connect nor the close callback runs.
  if (ec || closed_) {
    finished_ = true;
    closed_ = true;
    CloseSocket();
    return;
  }
  open_ = true;
  // Reading starts only after this callback has returned, so no message callback can come before
  // it.
  Call("connect", endpoint_->onConnect, shared_from_this());
  Read();
  WatchSending();
}

void WebsocketSession::WatchSending() {
  // A peer is judged only after the time-out, so a look every second (more often for a short
  // time-out) lets it go at most that much late.
  const std::chrono::steady_clock::duration timeout = server_->Settings().sendTimeout;
  // A send time-out of 30 s gives a look each second; one of 2 s gives a look about every 667 ms.
  sendWatchTimer_.expires_after(std::min<std::chrono::steady_clock::duration>(
      std::chrono::seconds(1), timeout / 3));
  sendWatchTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    // Cancelled by Finish, or the connection is already closing; after Close its own deadline
    // limits the wait instead.
    if (ec || self->finished_ || self->closed_) return;
    Platform::TcpSendState state;
    const int socket = beast::get_lowest_layer(self->ws_).socket().native_handle();
    // When the state cannot be read, the watch ends and the connection goes on without it.
    if (!Platform::ReadTcpSendState(socket, state)) return;
    // Either place counts: a write in flight may still sit in the program while the kernel's
    // buffer is full, and the last bytes may wait in the kernel after the write has completed.
    const bool waiting = self->writing_ || state.bytesWaiting > 0;
    if (!self->sendWatch_.Stalled(std::chrono::steady_clock::now(), state.bytesAcked, waiting)) {
      self->WatchSending();
      return;
    }
    uint64_t suppressed = 0;
    if (self->server_->Warnings().Allow(suppressed))
      VORLAN_LOG(2, "HttpServerSystem::WatchSending")
          << "HttpServer " << self->server_->Settings().name << " closes connection "
          << self->id_ << ": it has taken nothing of what was sent to it for "
          << self->server_->Settings().sendTimeout.count()
          << " s (\"httpserver.send_timeout\"); " << self->queued_
          << " bytes wait in its queue and " << state.bytesWaiting << " in the system's"
          << (suppressed ? " (" + std::to_string(suppressed) + " similar lines left out)" : "");
    self->Drop();
  });
}

void WebsocketSession::Read() {
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->OnRead(ec);
  });
}

void WebsocketSession::OnRead(beast::error_code ec) {
  // The peer's close frame, a time-out, an oversized message and a socket closed on this side all
  // arrive here as an error.
  if (ec) {
    Finish();
    return;
  }
  // Copied out and consumed before the callback, as the next read appends to the same buffer.
  const std::string data = beast::buffers_to_string(buffer_.data());
  buffer_.consume(buffer_.size());
  // Set for complete messages only, so pings and pongs do not protect a connection from MakeRoom.
  quietSince_ = std::chrono::steady_clock::now().time_since_epoch().count();
  sentMessage_ = true;
  // Once closing, reads go on only to take the peer's close frame.
  if (!finished_ && !closed_)
    Call("message", endpoint_->onMessage, shared_from_this(), data, ws_.got_binary());
  if (!finished_) Read();
}

void WebsocketSession::Finish() {
  // The flags are set before the close callback, so that callback runs at most once and anything
  // it sends is dropped.
  if (finished_) return;
  finished_ = true;
  open_ = false;
  closed_ = true;
  // A write in flight still reads the front message.
  queue_.erase(writing_ ? std::next(queue_.begin()) : queue_.begin(), queue_.end());
  // Waiting timers hold a reference to the session; cancelling lets them go now instead of at
  // their expiry.
  closeDeadline_.cancel();
  sendWatchTimer_.cancel();
  Call("close", endpoint_->onClose, shared_from_this());
  CloseSocket();
}

void WebsocketSession::Close(uint16_t status, const std::string& reason) {
  // The first call wins; a later one, or one after Abort or Drop, changes nothing. From here on
  // Send takes no more messages.
  if (closed_.exchange(true)) return;
  // The reason must fit a control frame: 125 bytes with the status.
  websocket::close_reason why(static_cast<websocket::close_code>(status), reason.substr(0, 123));
  net::post(ws_.get_executor(), [self = shared_from_this(), why] {
    // Before the handshake is accepted there is nothing to close here, as OnAccepted sees closed_
    // itself.
    if (!self->open_) return;
    self->closing_ = why;
    // A peer that takes nothing, not even the close frame, is let go after the handshake's time.
    self->closeDeadline_.expires_after(self->server_->Settings().handshakeTimeout);
    self->closeDeadline_.async_wait([self](beast::error_code ec) {
      if (!ec && !self->finished_) self->CloseSocket();
    });
    // Sends made earlier by the same thread were posted first and are already queued. If one is
    // being written, OnWrite sends the close frame once the queue is empty.
    if (!self->writing_) self->SendClose();
  });
}

void WebsocketSession::SendClose() {
  if (closeSent_ || !open_) return;
  // From now on Enqueue discards messages, since no data may follow a close frame.
  closeSent_ = true;
  queue_.clear();
  ws_.async_close(*closing_, [self = shared_from_this()](beast::error_code ec) {
    // The read that is pending ends with the peer's answer, or with this error, and finishes.
    if (ec) self->CloseSocket();
  });
}

void WebsocketSession::CloseSocket() {
  // May run several times for one connection; errors on a socket that is already closed do not
  // matter. Closing fails the pending operations, and the failed read then calls Finish.
  beast::error_code ignored;
  auto& stream = beast::get_lowest_layer(ws_);
  stream.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  stream.close();
}

void WebsocketSession::Abort() {
  // Set on the calling thread, so sends stop and the place counts as free at once; the socket
  // itself is touched only on the strand.
  closed_ = true;
  net::post(ws_.get_executor(), [self = shared_from_this()] { self->CloseSocket(); });
}

void WebsocketSession::Drop() {
  closed_ = true;
  net::post(ws_.get_executor(), [self = shared_from_this()] {
    beast::error_code ignored;
    auto& stream = beast::get_lowest_layer(self->ws_);
    // A linger time of zero has to be set before the close to turn it into a reset. There is no
    // shutdown first, as that would begin an orderly end.
    stream.socket().set_option(net::socket_base::linger(true, 0), ignored);
    stream.close();
  });
}

std::chrono::steady_clock::time_point WebsocketSession::QuietSince() const {
  // Rebuilt from the tick count, which is kept as an atomic number so that the acceptor's strand
  // can read it without a lock.
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(quietSince_));
}

HeaderMap WebsocketSession::GetRequestHeaders() const { return requestHeaders_; }

void WebsocketSession::SetResponseHeader(const std::string& name, const std::string& value) {
  // Headers given outside the validate callback are ignored without a log line, because only those
  // gathered there go into the response.
  if (!validating_) return;
  if (!IsHeaderName(name) || !IsHeaderValue(value)) {
    VORLAN_LOG(2, "HttpServerSystem::SetResponseHeader")
        << "HttpServer " << server_->Settings().name << " left out a malformed response header";
    return;
  }
  Vorlan::MutexLock lock(responseMutex_);
  responseHeaders_.emplace_back(name, value);
}

void WebsocketSession::SendText(const std::string& text) { Send(text, false); }

void WebsocketSession::SendBinary(const void* data, std::size_t size) {
  // A null pointer is accepted only with size 0, which sends an empty message.
  if (!data && size) return;
  Send(std::string(static_cast<const char*>(data), size), true);
}

void WebsocketSession::Send(std::string data, bool binary) {
  if (closed_) return;
  const std::size_t size = data.size();
  // The bytes are reserved before the check, so threads sending at once see each other's share.
  // With a limit of 1,048,576 and 900,000 waiting, another 200,000 are refused and given back
  // below; 5,000,000 with nothing waiting pass.
  const std::size_t before = queued_.fetch_add(size);
  // One message of any size may wait alone; past the limit the peer is not reading, and holding
  // more for it would only grow memory.
  if (before > 0 && before + size > server_->Settings().sendQueueBytes) {
    queued_.fetch_sub(size);
    // Several threads may pass the limit together; only the first logs and drops the connection.
    if (!overflowed_.exchange(true)) {
      uint64_t suppressed = 0;
      if (server_->Warnings().Allow(suppressed))
        VORLAN_LOG(2, "HttpServerSystem::Send")
            << "HttpServer " << server_->Settings().name << " closes connection " << id_
            << ": its send queue is full (" << before << " bytes waiting)";
      Drop();
    }
    return;
  }
  net::post(ws_.get_executor(),
            [self = shared_from_this(), message = Outgoing{std::move(data), binary}]() mutable {
              self->Enqueue(std::move(message));
            });
}

void WebsocketSession::Enqueue(Outgoing message) {
  // The connection may have ended between the post and this call; the reserved bytes are returned,
  // as OnWrite will never see the message.
  if (!open_ || closeSent_) {
    queued_.fetch_sub(message.data.size());
    return;
  }
  queue_.push_back(std::move(message));
  if (!writing_) Write();
}

void WebsocketSession::Write() {
  writing_ = true;
  // The message must stay at the front until OnWrite, because the write reads its bytes in place.
  // Appending to a deque leaves references to its elements valid.
  const Outgoing& message = queue_.front();
  // The frame type is a setting of the stream, so it is set anew for each message.
  ws_.binary(message.binary);
  ws_.async_write(net::buffer(message.data),
                  [self = shared_from_this()](beast::error_code ec, std::size_t) {
                    self->OnWrite(ec);
                  });
}

void WebsocketSession::OnWrite(beast::error_code ec) {
  writing_ = false;
  // Finish ran during the write and left only the front message for it; that one can go now.
  if (!open_) {
    queue_.clear();
    return;
  }
  if (ec) {
    // The queue is left alone: closing the socket fails the pending read, and Finish clears it.
    CloseSocket();
    return;
  }
  // The bytes count as waiting until their write has completed, so the limit in Send includes the
  // message in flight.
  queued_.fetch_sub(queue_.front().data.size());
  queue_.pop_front();
  if (!queue_.empty())
    Write();
  else if (closing_)
    SendClose();
}

// Runs a user callback on the strand; one that was not set is skipped. An exception is logged and
// stops here, so it cannot unwind into the I/O context's thread or skip the steps that follow the
// call, such as the next read.
template <typename Callback, typename... Args>
void WebsocketSession::Call(const char* what, const Callback& callback, Args&&... args) {
  if (!callback) return;
  try {
    callback(std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    VORLAN_LOG(3, "HttpServerSystem::Call") << what << " callback failed: " << e.what();
  } catch (...) {
    VORLAN_LOG(3, "HttpServerSystem::Call") << what << " callback failed";
  }
}

}  // namespace Http
}  // namespace Vorlan
