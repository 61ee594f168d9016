#pragma once
// What the kernel has done with the bytes written to a connected TCP socket: how many the peer
// has acknowledged and how many still wait in the socket's send queue. Reads the kernel's state
// only; thread-safe for any socket the caller holds open.
#include <cstdint>

namespace Platform {

struct TcpSendState {
  uint64_t bytesAcked = 0;    // taken by the peer since the connection opened
  uint64_t bytesWaiting = 0;  // written and not yet acknowledged, sent or not
};

// False, with `state` untouched, when `socket` is not a connected TCP socket.
bool ReadTcpSendState(int socket, TcpSendState& state);

}  // namespace Platform
