#pragma once
// A loopback HTTP server for tests that captures the bodies of the requests it gets: one
// connection at a time, answered "200 OK" and closed. Hold() keeps the next request unanswered
// (and the connection open) until Release(), as a stalled collector would.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sabrel_test {

class HttpSink {
 public:
  HttpSink() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 16);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~HttpSink() {
    stop_ = true;
    Release();
    thread_.join();
    close(listener_);
  }

  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/sabrel/api/report/raw";
  }
  void Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }
  std::vector<std::string> Bodies() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bodies_;
  }
  std::vector<std::string> Heads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return heads_;
  }
  // Waits up to `limit` for at least `count` bodies.
  bool WaitFor(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return bodies_.size() >= count; });
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      Serve(connection);
      close(connection);
    }
  }

  void Serve(int connection) {
    std::string request;
    size_t headEnd = std::string::npos;
    size_t length = 0;
    char buffer[4096];
    while (!stop_) {
      if (headEnd != std::string::npos && request.size() >= headEnd + 4 + length) break;
      pollfd p{connection, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<size_t>(n));
      if (headEnd == std::string::npos && (headEnd = request.find("\r\n\r\n")) != std::string::npos) {
        const size_t at = FindHeader(request.substr(0, headEnd), "content-length:");
        if (at != std::string::npos) length = std::strtoul(request.c_str() + at, nullptr, 10);
      }
    }
    if (headEnd == std::string::npos) return;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      heads_.push_back(request.substr(0, headEnd));
      bodies_.push_back(request.substr(headEnd + 4, length));
      changed_.notify_all();
      changed_.wait(lock, [this] { return !hold_ || stop_; });
    }
    const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    send(connection, reply, sizeof reply - 1, MSG_NOSIGNAL);
  }

  // The offset of the value of a header (name in lower case, with its colon).
  static size_t FindHeader(std::string head, const std::string& name) {
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = head.find("\r\n" + name);
    return at == std::string::npos ? at : at + 2 + name.size();
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;                // guarded by mutex_
  std::vector<std::string> bodies_;  // guarded by mutex_
  std::vector<std::string> heads_;   // guarded by mutex_
};

}  // namespace sabrel_test
