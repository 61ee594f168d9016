/*
 * Decides whether a server is alive by requesting its HTTP page, for one address or for several at
 * once. CheckServer vets the address, builds the URL from the configuration and blocks for one
 * request; CheckAnyServer runs it as one pool task per address and waits for a success, the last
 * failure or the 60 s bound. Tasks and waiting caller meet in a shared CheckState. Going through
 * Instance ensures that the HTTP library is started before a request.
 */
#include "service/output/server_check_helper.h"

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <optional>

#include "Webrell/webrell.h"
#include "app_log.h"
#include "application/application/application.h"
#include "application/application/at_exit.h"
#include "foundation/config/layered_configuration.h"
#include "foundation/thread/thread_annotations.h"
#include "foundation/thread/thread_pool.h"
#include "service/output/url_host.h"

namespace {

constexpr auto kAnyServerBound = std::chrono::seconds(60);

// A host name or an IPv4 literal of letters, digits, dots and hyphens, or an IPv6 literal. The
// address comes from the front end and goes into a URL: anything else (a "user@host" form, a
// path, a port, a query) would let it choose which host is asked.
bool IsHostLiteral(const std::string& ip, bool& ipv6) {
  if (ip.empty() || ip.size() > 253) return false;
  // Hex digits and dots fit every form, so the two flags sort the rest: "fe80::1" has a colon
  // alone and is taken as IPv6, "cam-1.lan" has other characters alone and is a name, "cam:80" has
  // both and is refused.
  bool colon = false, other = false;
  for (unsigned char c : ip) {
    if (c == ':') {
      colon = true;
    } else if (std::isxdigit(c) || c == '.') {
      continue;
    } else if (std::isalnum(c) || c == '-') {
      other = true;
    } else {
      return false;
    }
  }
  ipv6 = colon;
  return !(colon && other) && ip.front() != '-' && ip.front() != '.';
}

// Shared by the caller and its tasks, because tasks may still be running after the caller has
// returned with an answer or at the bound.
struct CheckState {
  Vorlan::Mutex mutex;
  std::condition_variable_any done;
  std::optional<std::string> result GUARDED_BY(mutex);
  size_t outstanding GUARDED_BY(mutex) = 0;
};

}  // namespace

ServerCheckHelper::ServerCheckHelper() : pool_(std::make_unique<Vorlan::ThreadPool>(0, true, 8)) {}

ServerCheckHelper::~ServerCheckHelper() = default;

ServerCheckHelper& ServerCheckHelper::Instance() {
  // Never destroyed: pool tasks and publishers' threads may still use it while statics go.
  static ServerCheckHelper* instance = [] {
    auto* made = new ServerCheckHelper();
    InitWebrell();
    ___RegisterAtExitImpl___(&ServerCheckHelper::Teardown);
    return made;
  }();
  return *instance;
}

void ServerCheckHelper::Teardown() {
  // The pool stops first: a worker may be inside HttpGet, which needs the library that the next
  // line ends.
  Instance().pool_->Stop();
  UnInitWebrell();
}

bool ServerCheckHelper::CheckServer(const std::string& ip, unsigned short httpPort) {
  std::string api = "alive.html";
  int connectTimeout = 1, transferTimeout = 1;
  if (Vorlan::Application* application = ___GetGlobalApplication___()) {
    Vorlan::Configuration* config = application->GetConfig();
    api = config->GetString("server_check.api", "alive.html");
    connectTimeout = config->GetInt("server_check.connect_timeout", 1);
    transferTimeout = config->GetInt("server_check.transfer_timeout", 1);
  }
  bool ipv6 = false;
  const bool valid = IsHostLiteral(ip, ipv6);
  const std::string url = "http://" + UrlHost(ip) + ":" + std::to_string(httpPort) + "/" + api;
  if (!valid) {
    APP_LOG(2, "ServerCheckHelper::CheckServer") << "can not ping http api: " << url
                                                  << " (not a host address)";
    return false;
  }
  APP_LOG(0, "ServerCheckHelper::CheckServer") << "http get: " << url;
  HttpRequestParam request;
  request.url = url;
  // Widened before the multiplication: a setting of 3000000 gives 3000000000, which a 32-bit int
  // cannot hold.
  request.connectTimeout = static_cast<int64_t>(connectTimeout) * 1000;
  request.transferTimeout = static_cast<int64_t>(transferTimeout) * 1000;
  HttpResponseParam response;
  if (Webrell::HttpGet(request, response) && response.statusCode == 200) return true;
  APP_LOG(2, "ServerCheckHelper::CheckServer") << "can not ping http api: " << url;
  return false;
}

bool ServerCheckHelper::CheckAnyServer(const std::vector<std::string>& ips,
                                       unsigned short httpPort, std::string& ip) {
  auto state = std::make_shared<CheckState>();
  {
    Vorlan::MutexLock lock(state->mutex);
    // Set before any task is queued, or an early failure would take 1 from 0 and wrap. An empty
    // list leaves it at 0, and the wait below is skipped with false as the result.
    state->outstanding = ips.size();
  }
  for (const std::string& address : ips) {
    pool_->Execute([this, state, address, httpPort] {
      const bool alive = CheckServer(address, httpPort);
      Vorlan::MutexLock lock(state->mutex);
      if (alive) {
        // A success does not lower the count, so 0 means that every address failed. A later answer
        // may replace this one before the caller wakes; either one did answer.
        state->result = address;
        state->done.notify_one();
      } else if (--state->outstanding == 0) {
        state->done.notify_one();
      }
    });
  }
  Vorlan::UniqueMutexLock lock(state->mutex);
  // The bound is timed on the steady clock: a change of the wall clock neither ends nor
  // lengthens the wait.
  const auto until = std::chrono::steady_clock::now() + kAnyServerBound;
  bool ended = state->result.has_value() || state->outstanding == 0;
  while (!ended && state->done.wait_until(lock, until) == std::cv_status::no_timeout) {
    ended = state->result.has_value() || state->outstanding == 0;
  }
  // Tested once more after a time-out, so an answer that arrived just at the bound still counts.
  ended = ended || state->result.has_value() || state->outstanding == 0;
  if (ended && state->result) {
    ip = *state->result;
    APP_LOG(1, "ServerCheckHelper::CheckAnyServer") << "found " << ip;
    return true;
  }
  if (ended) {
    APP_LOG(2, "ServerCheckHelper::CheckAnyServer") << "server not found";
    return false;
  }
  APP_LOG(3, "ServerCheckHelper::CheckAnyServer") << "timeout! exception may happened";
  return false;
}

AnyServerCheck HelperAnyServerCheck() {
  // The helper is looked up at call time, so making this function object does not itself start the
  // pool or the HTTP library.
  return [](const std::vector<std::string>& ips, unsigned short httpPort, std::string& ip) {
    return ServerCheckHelper::Instance().CheckAnyServer(ips, httpPort, ip);
  };
}
