/*
 * Takes connections one at a time on a single thread: Serve polls the listener and passes each
 * client to Handle, which reads the request, runs the handler, records the request, wakes the
 * waiters and sends the reply. Test threads see the record through Requests and WaitForRequests,
 * under `mutex_`. The handler runs on the serving thread without that lock, so a handler that
 * blocks holds up later connections and the destructor, but not a look at the record.
 */
#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 at a free port, for tests of HTTP clients: every
// request is recorded and answered by the handler (one request per connection, then close). It
// serves on a thread of its own from construction to destruction; waits are bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace http_test {

struct Request {
  std::string method;
  std::string target;  // path and query
  std::string body;
};

struct Response {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<Response(const Request&)>;

  explicit LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    // The port in `address` is 0, so bind takes a free one, and getsockname then writes the chosen
    // port back.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("loopback listener");
    }
    port_ = ntohs(address.sin_port);
    // Started last, once the listener and port that a client needs are ready.
    thread_ = std::thread([this] { Serve(); });
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;
  ~LoopbackHttpServer() {
    // Serve notices this within about 50 ms when idle. The listener is closed only after the join,
    // so the loop never polls a closed descriptor.
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  int Port() const { return port_; }
  std::string Url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<Request> Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // Waits (bounded) until `count` requests have been answered.
  bool WaitForRequests(size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The count rises when Handle records a request, just before its reply goes out. Requests that
    // came earlier count too, so the wait may end at once; it gives false when the limit passes.
    return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd fd{listener_, POLLIN, 0};
      if (::poll(&fd, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      Handle(client);
      ::close(client);
    }
  }

  void Handle(int client) {
    std::string data;
    size_t headerEnd = std::string::npos, wanted = 0;
    // Bounds a client that stalls. If the headers are in but the body is not complete by then, the
    // request is still handled with what has arrived.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buffer[8192];
    while (std::chrono::steady_clock::now() < deadline) {
      // The 4 is the blank line's "\r\n\r\n": with headers ending at 60 and a length of 5, 69
      // bytes are needed.
      if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + wanted) break;
      pollfd fd{client, POLLIN, 0};
      if (::poll(&fd, 1, 50) <= 0) continue;
      const ssize_t got = ::recv(client, buffer, sizeof(buffer), 0);
      // A client that closes early is neither recorded nor answered.
      if (got <= 0) return;
      data.append(buffer, static_cast<size_t>(got));
      if (headerEnd == std::string::npos && (headerEnd = data.find("\r\n\r\n")) != std::string::npos) {
        std::string head = data.substr(0, headerEnd);
        // Lowers a copy, so the header name is found in any case while the target and body keep
        // theirs.
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t at = head.find("content-length:");
        // 15 is the length of "content-length:", and stoul skips the space after it. Without this
        // header the body is taken as empty.
        if (at != std::string::npos) wanted = std::stoul(head.substr(at + 15));
      }
    }
    if (headerEnd == std::string::npos) return;
    Request request;
    // In "POST /report HTTP/1.1" the spaces are at 4 and 12, so the target is the 7 characters
    // from 5, "/report".
    const size_t space1 = data.find(' '), space2 = data.find(' ', space1 + 1);
    request.method = data.substr(0, space1);
    request.target = data.substr(space1 + 1, space2 - space1 - 1);
    request.body = data.substr(headerEnd + 4, wanted);
    const Response response = handler_(request);
    // Recorded before the answer goes out, so a client that has its answer finds it here.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
    }
    arrived_.notify_all();
    const std::string reply = "HTTP/1.1 " + std::to_string(response.status) + " X\r\nContent-Type: " +
                              response.contentType + "\r\nContent-Length: " +
                              std::to_string(response.body.size()) +
                              "\r\nConnection: close\r\n\r\n" + response.body;
    for (size_t sent = 0; sent < reply.size();) {
      // A client that has already gone gives an error here instead of a SIGPIPE that would end the
      // test process. A send may be partial, hence the loop.
      const ssize_t n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<Request> requests_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace http_test
