#pragma once
// A peer on a free loopback port that reads one request per connection and answers it with the
// bytes it holds now, then closes the connection: the fuzz input as what a server sends back.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "app/tests/service/output/loopback_listener.h"
#include "foundation/fuzz/fuzz_check.h"

class HttpAnswer {
 public:
  HttpAnswer() {
    listener_ = corvane_test::ListenOnLoopback(port_, 16);
    FUZZ_CHECK(listener_ >= 0);
    thread_ = std::thread([this] { Serve(); });
    thread_.detach();  // serves until the process ends
  }

  uint16_t Port() const { return port_; }

  void Set(std::string answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = std::move(answer);
  }

 private:
  void Serve() {
    for (;;) {
      const int peer = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      ReadRequestHead(peer);
      std::string answer;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        answer = answer_;
      }
      std::size_t sent = 0;
      while (sent < answer.size()) {
        const ssize_t n = send(peer, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      shutdown(peer, SHUT_RDWR);
      close(peer);
    }
  }

  // Up to the blank line that ends the head (the requests here have no body), or 2 s of quiet.
  static void ReadRequestHead(int peer) {
    std::string head;
    char block[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd ready{peer, POLLIN, 0};
      if (poll(&ready, 1, 2000) <= 0) return;
      const ssize_t n = recv(peer, block, sizeof block, 0);
      if (n <= 0) return;
      head.append(block, static_cast<std::size_t>(n));
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string answer_;  // guarded by mutex_
};
