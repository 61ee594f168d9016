#include "platform/os/tcp_send_state.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace Platform {

bool ReadTcpSendState(int socket, TcpSendState& state) {
  tcp_info info{};
  socklen_t size = sizeof(info);
  if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
  // The acknowledged count came with Linux 4.1; an older kernel fills less of the record.
  if (size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked)) return false;
  int waiting = 0;
  if (ioctl(socket, SIOCOUTQ, &waiting) != 0 || waiting < 0) return false;
  state.bytesAcked = info.tcpi_bytes_acked;
  state.bytesWaiting = static_cast<uint64_t>(waiting);
  return true;
}

}  // namespace Platform
