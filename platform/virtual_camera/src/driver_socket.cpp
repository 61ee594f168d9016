/*
 * Wraps Linux socket calls so that callers see Winsock results. When opening, connecting, sending
 * or receiving fails, SetFromErrno translates errno into a per-thread code that SocketLastError
 * returns. Success leaves an older code in place, so it should be read only after a failure, on
 * the same thread.
 */
#include "platform/virtual_camera/driver_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace Platform {

namespace {

thread_local int t_lastError = 0;

// Winsock numbers its BSD-style errors 10000 + the BSD value; these are the Linux ones a loopback
// stream can meet.
int WinsockCode(int err) {
  // Linux numbers many of these errors differently from BSD, so adding 10000 is not enough:
  // ECONNREFUSED is 111 on Linux and would become 10111 instead of 10061.
  switch (err) {
    case 0: return 0;
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: return 10024;
    case EAGAIN: return 10035;
    case ENOTSOCK: return 10038;
    case EADDRNOTAVAIL: return 10049;
    case ENETUNREACH: return 10051;
    case ECONNABORTED: return 10053;
    case ECONNRESET: return 10054;
    case EPIPE: return 10058;  // WSAESHUTDOWN: a send after the peer went away
    case ENOBUFS: return 10055;
    case ENOTCONN: return 10057;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    default: return 10000 + err;
  }
}

// Must run straight after the failed call, before another call can change errno.
void SetFromErrno() { t_lastError = WinsockCode(errno); }

}  // namespace

int SocketStartup() { return 0; }

int SocketLastError() { return t_lastError; }

Socket SocketOpenTcp() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) SetFromErrno();
  return fd < 0 ? kInvalidSocket : fd;
}

bool SocketConnectLoopback(Socket socket, uint16_t port) {
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int result;
  do {
    result = ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) SetFromErrno();
  return result == 0;
}

int SocketSend(Socket socket, const void* data, int length) {
  ssize_t sent;
  do {
    // The count may be less than length, and the caller must then send the rest. The loop repeats
    // only when the call failed with EINTR.
    sent = ::send(socket, data, static_cast<size_t>(length), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) SetFromErrno();
  return static_cast<int>(sent);
}

int SocketReceive(Socket socket, void* data, int length) {
  ssize_t received;
  do {
    received = ::recv(socket, data, static_cast<size_t>(length), 0);
  } while (received < 0 && errno == EINTR);
  if (received < 0) SetFromErrno();
  // Clears an older error so that a closed peer is not mistaken for a failure. A receive with
  // length 0 also ends up here.
  if (received == 0) t_lastError = 0;
  return static_cast<int>(received);
}

void SocketClose(Socket socket) {
  if (socket != kInvalidSocket) ::close(socket);
}

}  // namespace Platform
