#pragma once
// The Winsock calls the virtual-camera service makes on its link to the driver, over a blocking
// BSD stream socket. Results follow Winsock: counts of bytes, 0 when the peer closed, -1 on an
// error, whose code SocketLastError gives (Winsock numbering, thread-local). Sends never raise
// SIGPIPE; a receive interrupted by a signal is resumed.
#include <cstdint>

namespace Platform {

using Socket = int;
constexpr Socket kInvalidSocket = -1;

// WSAStartup(2.2): there is nothing to start here; always 0.
int SocketStartup();
// The Winsock code of the calling thread's last failed socket call (10061 refused, 10054 reset,
// ...); 0 when the last receive ended because the peer closed.
int SocketLastError();

// An IPv4 TCP socket (close-on-exec), or kInvalidSocket.
Socket SocketOpenTcp();
// Connects to 127.0.0.1 at `port`; false on failure.
bool SocketConnectLoopback(Socket socket, uint16_t port);
int SocketSend(Socket socket, const void* data, int length);
int SocketReceive(Socket socket, void* data, int length);
void SocketClose(Socket socket);

}  // namespace Platform
