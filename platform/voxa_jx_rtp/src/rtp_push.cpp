/*
 * Pushes H.264 and AAC as RTP packets over one TCP connection. A send call has its packetizer
 * build the packets, then puts them all into one buffer behind their lengths, looks at what the
 * server has sent, and writes the buffer out. Connect must come before StartPushRtp, and both
 * before a send. A failed send closes the socket but keeps the SSRC and the counters, so the
 * stream can go on over a new connection. An SSRC collision found while reading is remembered for
 * the next StartPushRtp.
 */
#include "voxa_jx_rtp/rtp_push.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/os/library_log.h"
#include "rtp_packetizer.h"

namespace {

constexpr int kConnectTimeoutMs = 3000;
constexpr int kSendTimeoutMs = 2000;

Platform::LibraryLog g_log{__FILE__};

void Log(int line, const char* function, int level, const std::string& text) {
  g_log.Write(line, function, level, text.c_str());
}
// A macro, so that the line and function logged are those of the place that logs.
#define RTP_LOG(level, text) Log(__LINE__, __func__, level, text)

std::string Errno(int code) { return std::string(std::strerror(code)); }

// Fills address from an IPv4 or IPv6 literal, or else from the first address of a host name.
bool MakeAddress(const std::string& ip, unsigned short port, sockaddr_storage& address, socklen_t& length) {
  // Fields not set below, such as the IPv6 flow and scope, must be zero.
  std::memset(&address, 0, sizeof address);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  // Literals are tried first, so that they need no name lookup.
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The lookup is given no service name, so the address it finds has no port yet. The port is
  // filled in below according to the family.
  if (ip.empty() || ::getaddrinfo(ip.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  std::memcpy(&address, found->ai_addr, found->ai_addrlen);
  length = found->ai_addrlen;
  ::freeaddrinfo(found);
  if (address.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(port);
  } else if (address.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(port);
  } else {
    return false;
  }
  return true;
}

uint32_t RandomSsrc() {
  std::random_device device;
  // 0 stands for "no stream" in this library, so it is drawn again.
  uint32_t value = 0;
  while (value == 0) value = device();
  return value;
}

}  // namespace

namespace voxa {
namespace jx_rtp {

// The connection and the stream are separate states: Close ends only the first, and StopPushRtp
// only the second. Sending needs both.
struct RtpPush::Impl {
  int fd = -1;
  std::string peer;
  uint32_t ssrc = 0;  // 0: no stream
  RtpPacketizer video{kH264PayloadType};
  RtpPacketizer audio{kAacPayloadType};
  AacClock aacClock;
  std::vector<uint8_t> framed;    // packets of one send, each behind its length
  std::vector<uint8_t> incoming;  // what the server sent, not yet read as whole frames
  uint32_t takenSsrc = 0;         // an SSRC the server saw from another source

  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    // Part of a frame may be left from the old connection. Kept, it would be taken for the start
    // of the next connection's first length.
    incoming.clear();
  }

  bool Connect(const std::string& ip, unsigned short port) {
    Close();
    peer = ip + ":" + std::to_string(port);
    sockaddr_storage address;
    socklen_t length = 0;
    if (port == 0 || !MakeAddress(ip, port, address, length)) {
      RTP_LOG(3, "no address for " + peer);
      return false;
    }
    // Non-blocking, so that connect returns at once with EINPROGRESS and the poll below can limit
    // the wait.
    const int s = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
      RTP_LOG(3, "socket: " + Errno(errno));
      return false;
    }
    int rc = ::connect(s, reinterpret_cast<sockaddr*>(&address), length);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{s, POLLOUT, 0};
      rc = ::poll(&p, 1, kConnectTimeoutMs);
      int error = 0;
      socklen_t size = sizeof error;
      // Poll tells only that the attempt has ended. SO_ERROR tells whether it succeeded.
      if (rc == 1 && ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
        rc = 0;
      } else {
        // A poll result of 0 is the time-out. Otherwise the socket's own error is reported, or
        // errno if a call itself failed.
        errno = rc == 0 ? ETIMEDOUT : (error ? error : errno);
        rc = -1;
      }
    }
    if (rc != 0) {
      RTP_LOG(3, "cannot connect to " + peer + ": " + Errno(errno));
      ::close(s);
      return false;
    }
    ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) & ~O_NONBLOCK);
    const int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The socket is blocking again by now, so send waits for room in the buffer, and this limits
    // the wait of each send call.
    timeval timeout{kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // Set only when the connection stands. Every failure above leaves fd at -1, which the other
    // methods read as not connected.
    fd = s;
    RTP_LOG(1, "connected to " + peer);
    return true;
  }

  // What the server sends is read here, before a send into a closed connection would seem to
  // succeed: its close, and RTCP packets (RFC 4571 framed like ours). Only one thing in them
  // matters: a packet from another source under our SSRC, a collision (RFC 3550, 8.2), after
  // which this stream cannot go on under that SSRC.
  bool PeerGone() {
    // Bounded, so a server that keeps sending cannot hold the sender here.
    for (int reads = 0; reads < 16; ++reads) {
      pollfd p{fd, POLLIN, 0};
      // With a wait of 0 this never blocks. Nothing to read means that the server is still there.
      if (::poll(&p, 1, 0) <= 0) return false;
      if (p.revents & (POLLERR | POLLHUP)) return true;
      uint8_t scratch[2048];
      const ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
      // Zero bytes from a readable TCP socket mean that the server has closed its side.
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN && errno != EINTR;  // EWOULDBLOCK is EAGAIN here
      incoming.insert(incoming.end(), scratch, scratch + n);
      ReadIncoming();
      // A collision counts as the peer being gone, so Send closes the connection and the caller
      // has to start again under another SSRC.
      if (takenSsrc != 0 && takenSsrc == ssrc) return true;
    }
    return false;
  }

  void ReadIncoming() {
    size_t at = 0;
    // Takes whole frames only. TCP may cut a frame anywhere, even between its two length bytes, so
    // an unfinished one stays in the buffer for the next read.
    while (incoming.size() - at >= 2) {
      const size_t size = size_t{incoming[at]} << 8 | incoming[at + 1];
      if (incoming.size() - at - 2 < size) break;
      const uint8_t* packet = incoming.data() + at + 2;
      // RTCP packet types run from 200 to 204, and 8 bytes are the least that hold the header and
      // the sender's SSRC. Other frames are skipped by their length.
      const bool rtcp = size >= 8 && (packet[0] >> 6) == 2 && packet[1] >= 200 && packet[1] <= 204;
      if (rtcp) {
        const uint32_t source = uint32_t{packet[4]} << 24 | uint32_t{packet[5]} << 16 |
                                uint32_t{packet[6]} << 8 | packet[7];
        if (source != 0 && source == ssrc) {
          RTP_LOG(2, "ssrc " + std::to_string(source) + " is in use by another source at " + peer);
          takenSsrc = source;
        }
      }
      at += 2 + size;
    }
    // Erased once after the loop, since packet points into this buffer while frames are read.
    incoming.erase(incoming.begin(), incoming.begin() + static_cast<std::ptrdiff_t>(at));
  }

  bool Send(const std::vector<std::vector<uint8_t>>& packets, const char* what) {
    if (fd < 0 || ssrc == 0) return false;
    framed.clear();
    for (const auto& packet : packets) {
      // The length goes high byte first. The largest packet, 12 + 1400 = 1412 bytes, is 0x05 0x84,
      // well within 16 bits.
      framed.push_back(static_cast<uint8_t>(packet.size() >> 8));
      framed.push_back(static_cast<uint8_t>(packet.size()));
      framed.insert(framed.end(), packet.begin(), packet.end());
    }
    if (PeerGone()) {
      RTP_LOG(2, std::string("stream to ") + peer + " ended by the server, " + what + " not sent");
      Close();
      return false;
    }
    size_t done = 0;
    // One send may take only part of the buffer, so the loop goes on from where it stopped. With
    // no packets there is nothing to write and the result is true.
    while (done < framed.size()) {
      const ssize_t n = ::send(fd, framed.data() + done, framed.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // On a blocking socket EAGAIN means that the send time-out has run out.
        RTP_LOG(2, std::string("cannot send ") + what + " to " + peer + ": " +
                       (n < 0 && errno == EAGAIN ? "time-out" : Errno(errno)));
        // Part of a frame may already be out, and the server could not find the next length after
        // it, so the connection cannot be used any more.
        Close();
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }
};

RtpPush::RtpPush() : impl_(new Impl) {}

RtpPush::~RtpPush() {
  // Impl has no destructor that closes the socket, so this must come before the delete.
  impl_->Close();
  delete impl_;
}

bool RtpPush::Connect(const std::string& ip, const unsigned short& port) { return impl_->Connect(ip, port); }

unsigned int RtpPush::StartPushRtp(unsigned int ssrc) {
  if (impl_->fd < 0) {
    RTP_LOG(3, "cannot start a stream: not connected");
    return 0;
  }
  uint32_t chosen = ssrc;
  if (chosen == 0 || chosen == impl_->takenSsrc) {
    // Random values are drawn until one is neither 0 nor the SSRC known to be taken.
    if (chosen != 0) RTP_LOG(2, "ssrc " + std::to_string(chosen) + " is taken, choosing another");
    while (chosen == 0 || chosen == impl_->takenSsrc) chosen = RandomSsrc();
  }
  // A stream that goes on under its SSRC keeps its numbering; a new one starts afresh.
  if (chosen != impl_->video.Ssrc()) {
    // Both packetizers restart together, so the video one's SSRC speaks for both. It is 0 before
    // the first start and chosen never is, so the first start always gets here.
    impl_->video.Restart(chosen);
    impl_->audio.Restart(chosen);
    impl_->aacClock.Reset();
  }
  impl_->ssrc = chosen;
  RTP_LOG(1, "stream " + std::to_string(chosen) + " to " + impl_->peer);
  return chosen;
}

bool RtpPush::StopPushRtp(unsigned int ssrc) {
  if (ssrc == 0 || ssrc != impl_->ssrc) return false;
  // The connection and the counters stay, so a later start with the same SSRC continues the
  // numbering.
  impl_->ssrc = 0;
  return true;
}

bool RtpPush::SendH264(unsigned char* data, unsigned int size, unsigned int pts, bool pictureEnd) {
  if (!data || size == 0) return false;
  // Checked before packetizing, so that a refused call spends no sequence numbers. A send that
  // fails later has spent them, and the receiver sees the gap.
  if (impl_->fd < 0 || impl_->ssrc == 0) return false;
  return impl_->Send(impl_->video.PacketizeH264(data, size, VideoClock(pts), pictureEnd), "h264");
}

bool RtpPush::SendH264(unsigned char* data, unsigned int size, unsigned int pts) {
  return SendH264(data, size, pts, true);
}

bool RtpPush::SendAAC(unsigned char* data, unsigned int size, unsigned int pts) {
  if (!data || size == 0) return false;
  if (impl_->fd < 0 || impl_->ssrc == 0) return false;
  // Next moves the AAC clock on by one frame, so here too the state is checked first.
  return impl_->Send(impl_->audio.PacketizeAac(data, size, impl_->aacClock.Next(pts)), "aac");
}

}  // namespace jx_rtp
}  // namespace voxa

void SetVoxaJxRtpLogCallback(voxa::jx_rtp::LogCallback callback) { g_log.Install(callback); }
