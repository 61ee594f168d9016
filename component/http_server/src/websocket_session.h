#pragma once
// One connection of a server instance, from the upgrade request to its end. Every operation on
// the socket runs on the connection's strand; SendText and SendBinary only count the bytes and
// post, so no caller ever waits for the peer.
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "component/http_server/http_server.h"
#include "foundation/thread/thread_annotations.h"
#include "send_watch.h"
#include "websocket_server.h"

namespace Vorlan {
namespace Http {

class WebsocketSession : public WebsocketConnection,
                         public std::enable_shared_from_this<WebsocketSession> {
 public:
  WebsocketSession(std::shared_ptr<WebsocketServer> server, boost::asio::ip::tcp::socket socket,
                   uint64_t id);
  ~WebsocketSession() override;

  void Run();
  // Ends the connection at once; the close callback follows when it had been accepted.
  void Abort();
  // True once the connection is ending or refused: it no longer holds a place.
  bool Closing() const { return closed_; }
  // The peer's last message, or the accept time while it has sent none (any thread).
  std::chrono::steady_clock::time_point QuietSince() const;
  bool SentMessage() const { return sentMessage_; }

  HeaderMap GetRequestHeaders() const override;
  void SetResponseHeader(const std::string& name, const std::string& value) override;
  void SendText(const std::string& text) override;
  void SendBinary(const void* data, std::size_t size) override;
  uint64_t GetId() const override { return id_; }
  void Close(uint16_t status, const std::string& reason) override;

 private:
  struct Outgoing {
    std::string data;
    bool binary;
  };

  void OnRequest(boost::beast::error_code ec);
  void Refuse(boost::beast::http::status status, const std::string& reason);
  void OnAccepted(boost::beast::error_code ec);
  void Read();
  void OnRead(boost::beast::error_code ec);
  void Send(std::string data, bool binary);
  void Enqueue(Outgoing message);
  void Write();
  void OnWrite(boost::beast::error_code ec);
  void SendClose();
  void Finish();
  void CloseSocket();
  // Ends the connection with a reset, so the kernel drops at once what it holds for a peer
  // that takes nothing (any thread).
  void Drop();
  // Every second or so while open: lets the peer go once it has taken nothing for the send
  // time-out while bytes waited for it.
  void WatchSending();

  template <typename Callback, typename... Args>
  void Call(const char* what, const Callback& callback, Args&&... args);

  const std::shared_ptr<WebsocketServer> server_;
  const uint64_t id_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer buffer_;
  boost::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> parser_;
  std::shared_ptr<boost::beast::http::response<boost::beast::http::string_body>> refusal_;
  std::shared_ptr<const Endpoint> endpoint_;
  HeaderMap requestHeaders_;  // written once before the validate callback, then read-only

  Vorlan::Mutex responseMutex_;
  std::vector<std::pair<std::string, std::string>> responseHeaders_ GUARDED_BY(responseMutex_);
  std::atomic<bool> validating_{false};

  // Strand state.
  bool open_ = false;      // between the accepted handshake and Finish
  bool finished_ = false;  // the close callback has run (or never will)
  bool writing_ = false;
  std::deque<Outgoing> queue_;
  // Set by Close: the close frame goes out once the queue is written.
  boost::optional<boost::beast::websocket::close_reason> closing_;
  bool closeSent_ = false;
  boost::asio::steady_timer closeDeadline_;
  boost::asio::steady_timer sendWatchTimer_;
  SendWatch sendWatch_;

  std::atomic<bool> closed_{false};       // no more sends are taken
  std::atomic<std::size_t> queued_{0};    // bytes posted or queued and not yet written
  std::atomic<bool> overflowed_{false};
  std::atomic<std::chrono::steady_clock::rep> quietSince_;  // a steady_clock time point
  std::atomic<bool> sentMessage_{false};
};

}  // namespace Http
}  // namespace Vorlan
