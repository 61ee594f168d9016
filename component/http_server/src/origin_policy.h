#pragma once
// Which browser origins may open a WebSocket on the server. A request without an Origin header
// comes from a native client and is always let through (such a client can send any Origin it
// likes, so refusing it would protect nothing); a browser always sends one, and that is what a
// web page the user happens to visit cannot forge.
#include <string>
#include <vector>

namespace Vorlan {
namespace Http {

class OriginPolicy {
 public:
  // `allowed`: origins as "scheme://host[:port]" (letter case ignored, a trailing "/" dropped),
  // "*" for every origin, or "loopback" for every http(s) origin on a loopback host. An empty
  // list means "loopback".
  explicit OriginPolicy(const std::vector<std::string>& allowed);

  // `origin` is the header's value; `present` is false when the request had no Origin header.
  bool Allows(bool present, const std::string& origin) const;

  // http or https with the host "localhost", an IPv4 address in 127.0.0.0/8 or "[::1]".
  static bool IsLoopbackOrigin(const std::string& origin);

 private:
  bool any_ = false;
  bool loopback_ = false;
  std::vector<std::string> origins_;  // normalised
};

}  // namespace Http
}  // namespace Vorlan
