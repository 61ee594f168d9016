#pragma once
// A listening TCP socket on a free loopback port, for peers that take connections and never
// answer.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace corvane_test {

// The socket, or -1; `port` gets its port.
inline int ListenOnLoopback(uint16_t& port, int backlog) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, backlog) != 0) {
    return -1;
  }
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace corvane_test
