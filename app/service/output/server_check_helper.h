#pragma once
// The liveness check of streaming servers: an HTTP GET of a small page on the server's HTTP
// port. One process-wide object (Instance) with its own pool of at most 8 workers for the
// parallel check. Both checks may be called from any thread at once.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Vorlan {
class ThreadPool;
}

// The parallel check as the output services call it; ServerCheckHelper's by default.
using AnyServerCheck =
    std::function<bool(const std::vector<std::string>& ips, unsigned short httpPort, std::string& ip)>;
AnyServerCheck HelperAnyServerCheck();

class ServerCheckHelper {
 public:
  // Made on the first call (thread-safe), which also initialises the HTTP library once and
  // registers Teardown for a normal process exit.
  static ServerCheckHelper& Instance();
  // Stops the pool, joining its workers, then ends the HTTP library.
  static void Teardown();

  // True when the server at ip answers the liveness page with status 200. Blocks for one
  // request, bounded by the configured time-outs. An address that is not a host name or an IP
  // literal is refused without a request.
  bool CheckServer(const std::string& ip, unsigned short httpPort);
  // Checks every address of one server in parallel; true as soon as one answers, with that
  // address in ip (left untouched otherwise); false when all failed or after 60 s.
  bool CheckAnyServer(const std::vector<std::string>& ips, unsigned short httpPort,
                      std::string& ip);

  ServerCheckHelper(const ServerCheckHelper&) = delete;
  ServerCheckHelper& operator=(const ServerCheckHelper&) = delete;

 private:
  ServerCheckHelper();
  ~ServerCheckHelper();

  std::unique_ptr<Vorlan::ThreadPool> pool_;
};
