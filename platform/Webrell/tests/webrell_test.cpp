/*
 * Exercises Webrell::HttpGet over real sockets against Peer, a small server whose answers are raw
 * bytes chosen by each test. Peer accepts on one thread and serves each connection on another, so
 * its reply function can run several times at once and runs outside the test's own thread. Answer
 * builds a well-formed reply and Request a GET with short time-outs. Peer's request counter lets
 * tests show that a server was not contacted.
 */
#include "Webrell/webrell.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback TCP peer that reads one request per connection and answers with what `reply`
// gives for it (an empty answer keeps the connection open, silent, until the peer stops).
class Peer {
 public:
  // The zeroed address asks for port 0, so the system picks a free one and getsockname reads it
  // back. The socket is listening before the constructor returns, so a client may connect at once.
  explicit Peer(std::function<std::string(const std::string&)> reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 64);
    thread_ = std::thread([this] { Serve(); });
  }
  // `stop_` releases the sessions that stay silent, and the shutdown makes a blocked accept fail,
  // which ends Serve. The accepting thread is joined first because it is the one that adds to
  // `sessions_`.
  ~Peer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (auto& t : sessions_) t.join();
  }
  std::string Url(const std::string& path = "/alive.html") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Requests() const { return requests_; }

 private:
  void Serve() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // A thread per connection, so a silent or slow one does not keep others from being answered.
      sessions_.emplace_back([this, c] {
        std::string request;
        char buf[4096];
        // Reads up to the blank line that ends the headers, which is a whole GET since it carries
        // no body. Searching the gathered text finds the blank line even when it is split between
        // two reads.
        while (request.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<size_t>(n));
        }
        ++requests_;
        const std::string answer = reply_(request);
        if (answer.empty()) {
          while (!stop_) std::this_thread::sleep_for(10ms);
        } else {
          size_t off = 0;
          // A write may take only part of the answer, which matters for the body of over 4 MiB.
          while (off < answer.size()) {
            ssize_t n = write(c, answer.data() + off, answer.size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
          }
        }
        close(c);
      });
    }
  }

  std::function<std::string(const std::string&)> reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
  std::vector<std::thread> sessions_;  // touched only by the accepting thread, then the destructor
};

// `extra` holds whole header lines, each with its own "\r\n", because the blank line ending the
// headers follows it directly.
std::string Answer(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

// One value serves as both time-outs, so passing 0 asks for the library's default bound on each.
HttpRequestParam Request(const std::string& url, int64_t ms = 2000) {
  HttpRequestParam request;
  request.url = url;
  request.connectTimeout = ms;
  request.transferTimeout = ms;
  return request;
}

TEST(WebrellTest, ReportsEveryStatusWithItsBodyAndHeaders) {
  for (int status : {200, 204, 404, 500}) {
    SCOPED_TRACE(status);
    Peer peer([&](const std::string&) { return Answer(status, "ok", "X-Name: a value \r\n"); });
    HttpResponseParam response;
    ASSERT_TRUE(Webrell::HttpGet(Request(peer.Url()), response)) << response.error;
    EXPECT_EQ(response.statusCode, status);
    // A 204 has no body in HTTP, so the "ok" sent after its headers is not taken as one.
    EXPECT_EQ(response.body, status == 204 ? "" : "ok");
    EXPECT_EQ(response.headers["x-name"], "a value");
  }
}

TEST(WebrellTest, SendsHeadersEscapedQueriesAndCookies) {
  // Filled on a session thread before the answer is sent, so it is complete once HttpGet has
  // returned success.
  std::string seen;
  Peer peer([&](const std::string& r) {
    seen = r;
    return Answer(200, "");
  });
  HttpRequestParam request = Request(peer.Url("/p"));
  request.headers["X-Key"] = "v";
  request.queries["a b"] = "c&d";
  request.cookies["k"] = "1";
  HttpResponseParam response;
  ASSERT_TRUE(Webrell::HttpGet(request, response)) << response.error;
  // rfind from position 0 matches only at the start, so this pins the whole request line.
  EXPECT_EQ(seen.rfind("GET /p?a%20b=c%26d HTTP/1.1\r\n", 0), 0u) << seen;
  EXPECT_NE(seen.find("\r\nX-Key: v\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\nCookie: k=1\r\n"), std::string::npos) << seen;
}

TEST(WebrellTest, NeverFollowsARedirect) {
  Peer target([](const std::string&) { return Answer(200, "elsewhere"); });
  Peer peer([&](const std::string&) { return Answer(301, "", "Location: " + target.Url() + "\r\n"); });
  HttpResponseParam response;
  ASSERT_TRUE(Webrell::HttpGet(Request(peer.Url()), response));
  // The 301 itself counts as a complete response, and the count of 0 shows that its Location was
  // not visited.
  EXPECT_EQ(response.statusCode, 301);
  EXPECT_EQ(target.Requests(), 0);
}

TEST(WebrellTest, RefusesEveryOtherSchemeWithoutConnecting) {
  Peer peer([](const std::string&) { return Answer(200, ""); });
  const std::string hostPort = peer.Url("").substr(7);
  for (const std::string& url : std::vector<std::string>{"https://" + hostPort + "/", "ftp://" + hostPort + "/",
                                "file:///etc/passwd", "gopher://" + hostPort + "/", hostPort}) {
    SCOPED_TRACE(url);
    HttpResponseParam response;
    EXPECT_FALSE(Webrell::HttpGet(Request(url), response));
    EXPECT_EQ(response.statusCode, 0);
    EXPECT_FALSE(response.error.empty());
  }
  EXPECT_EQ(peer.Requests(), 0);
}

TEST(WebrellTest, RefusedConnectionAndOversizedBodyFail) {
  // The URL is taken while the peer lives; the peer is gone at the end of the inner block, so
  // nothing listens on that port any more.
  std::string closedUrl;
  { Peer gone([](const std::string&) { return Answer(200, ""); }); closedUrl = gone.Url(); }
  HttpResponseParam response;
  EXPECT_FALSE(Webrell::HttpGet(Request(closedUrl), response));
  EXPECT_EQ(response.statusCode, 0);

  // One byte over the limit. The part that had already arrived must not be left in the response.
  Peer big([](const std::string&) { return Answer(200, std::string(Webrell::kMaxBodyBytes + 1, 'x')); });
  EXPECT_FALSE(Webrell::HttpGet(Request(big.Url()), response));
  EXPECT_TRUE(response.body.empty());
  EXPECT_EQ(response.error, "response body too large");
}

// A server that accepts and never answers: the transfer time-out ends the request, and a
// time-out of 0 is a bound too, never "wait for ever".
TEST(WebrellTest, SilentServerIsBoundedAlsoWithZeroTimeOut) {
  Peer silent([](const std::string&) { return std::string(); });
  struct Case { int64_t ms; std::chrono::milliseconds atMost; };
  // 300 ms must end within 5 s; 0 falls back to the default of 10 s and must end within 30 s.
  for (const Case& c : {Case{300, 5000ms}, Case{0, 30000ms}}) {
    SCOPED_TRACE(c.ms);
    const auto start = Clock::now();
    HttpResponseParam response;
    EXPECT_FALSE(Webrell::HttpGet(Request(silent.Url(), c.ms), response));
    EXPECT_LT(Clock::now() - start, c.atMost);
    // A lower bound shows that the time-out ended the request and not some quick failure; in the
    // case of 0 it holds trivially.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(c.ms));
  }
}

TEST(WebrellTest, ConcurrentRequestsEachGetTheirOwnAnswer) {
  // Done before the threads start, since libcurl's global set-up has to precede concurrent use.
  InitWebrell();
  Peer peer([](const std::string& r) {
    // For "GET /n12 HTTP/1.1" the "/n" is at 4 and the next space at 8, so 8 - 4 - 2 = 2
    // characters, "12", are echoed.
    const size_t at = r.find("/n");
    return Answer(200, r.substr(at + 2, r.find(' ', at) - at - 2));
  });
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int i = 0; i < 16; ++i) {
    // `i` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      HttpResponseParam response;
      if (Webrell::HttpGet(Request(peer.Url("/n" + std::to_string(i))), response) &&
          response.body == std::to_string(i))
        ++right;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(right, 16);
}

}  // namespace
