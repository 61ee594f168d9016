// The APM sender against a loopback collector: what it posts, that it never blocks its caller,
// how many reports it keeps while the collector stalls, and that it ends at once.
#include "SabrelHelper/sabrel_helper.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "http_sink.h"

namespace {

using namespace std::chrono_literals;

Json::Value Parse(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(Json::Reader().parse(text, value)) << text;
  return value;
}

class SabrelHelperTest : public ::testing::Test {
 protected:
  // Must run before a helper is built, since the endpoint is read once, in the constructor.
  void SetUp() override { setenv("SABREL_ENDPOINT", sink_.Url().c_str(), 1); }
  void TearDown() override { unsetenv("SABREL_ENDPOINT"); }
  sabrel_test::HttpSink sink_;
};

TEST_F(SabrelHelperTest, PostsEachReportInOrderWithItsDataIdAndEnvironment) {
  for (bool isTest : {true, false}) {
    // The sink keeps its bodies across both rounds, so the second round starts at index 3.
    const size_t before = sink_.Bodies().size();
    sabrel::SabrelHelper helper("cloud_abcdefghijklmnop", isTest);
    for (int i = 0; i < 3; ++i) {
      Json::Value report;
      report["n"] = i;
      helper.AsynSabrelLog(report);
    }
    ASSERT_TRUE(sink_.WaitFor(before + 3));
    for (int i = 0; i < 3; ++i) {
      const Json::Value body = Parse(sink_.Bodies()[before + i]);
      EXPECT_EQ(body["data_id"].asString(), "cloud_abcdefghijklmnop");
      EXPECT_EQ(body["test"].asBool(), isTest);
      EXPECT_GT(body["time"].asInt64(), 0);
      EXPECT_EQ(body["report"]["n"].asInt(), i);
    }
    const std::string head = sink_.Heads()[before];
    // rfind with position 0 matches only at the start of the text.
    EXPECT_EQ(head.rfind("POST /sabrel/api/report/raw HTTP/1.1", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Type: application/json"), std::string::npos) << head;
  }
}

TEST_F(SabrelHelperTest, StalledCollectorKeepsABoundedQueueAndEndingDoesNotWait) {
  sink_.Hold();
  const auto start = std::chrono::steady_clock::now();
  {
    sabrel::SabrelHelper helper("cloud_abcdefghijklmnop", true);
    Json::Value report;
    report["n"] = 0;
    helper.AsynSabrelLog(report);
    // The sink records a body before it holds back the answer, so this returns while the request
    // is still open and the queue is empty again.
    ASSERT_TRUE(sink_.WaitFor(1));  // the first one is in flight, unanswered
    // Of these 1999 calls 256 find room and 1743 are dropped; a call that blocked on the collector
    // would show up in the elapsed time.
    for (int i = 1; i < 2000; ++i) helper.AsynSabrelLog(report);
  }  // ends the request in flight and drops what waits
  // Far below the 10 s a request may take, on any load.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  sink_.Release();
  // Gives a wrongly kept report time to arrive before the count is checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sink_.Bodies().size(), 1u);

  // While it stalls, at most kMaxWaiting wait behind the one in flight.
  sink_.Hold();
  sabrel::SabrelHelper helper("cloud_abcdefghijklmnop", true);
  Json::Value report;
  helper.AsynSabrelLog(report);
  // One body is left over from the first helper, so the second one is this helper's request in
  // flight.
  ASSERT_TRUE(sink_.WaitFor(2));
  for (int i = 0; i < 2000; ++i) helper.AsynSabrelLog(report);
  sink_.Release();
  // The total is 2 + 256 = 258 bodies. The pause that follows lets any surplus arrive, so the
  // equality also checks the upper bound.
  ASSERT_TRUE(sink_.WaitFor(2 + sabrel::SabrelHelper::kMaxWaiting, 60s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sink_.Bodies().size(), 2 + sabrel::SabrelHelper::kMaxWaiting);
}

TEST_F(SabrelHelperTest, EndpointComesFromItsOwnSetting) {
  EXPECT_EQ(sabrel::SabrelHelper("cloud_abcdefghijklmnop", true).Endpoint(), sink_.Url());
  setenv("SABREL_ENDPOINT", "", 1);
  {
    sabrel::SabrelHelper off("cloud_abcdefghijklmnop", true);
    EXPECT_EQ(off.Endpoint(), "");
    // No worker exists here; the call must return without queueing, and the sink must stay empty.
    off.AsynSabrelLog(Json::Value("dropped"));
  }
  unsetenv("SABREL_ENDPOINT");
  // Built in: HTTPS, the test host for the test environment.
  const std::string test = sabrel::SabrelHelper("x", true).Endpoint();
  const std::string release = sabrel::SabrelHelper("x", false).Endpoint();
  EXPECT_EQ(test.rfind("https://", 0), 0u);
  EXPECT_EQ(release.rfind("https://", 0), 0u);
  EXPECT_NE(test, release);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(sink_.Bodies().empty());
}

}  // namespace

namespace {

// An HTTPS collector whose certificate no trust store holds: a client that checks certificates
// must send nothing to it, while one told to trust the certificate gets through.
class UntrustedCollector {
 public:
  UntrustedCollector() {
    char pattern[] = "/tmp/sabrel-tls-XXXXXX";
    folder_ = mkdtemp(pattern);
    const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
                             " -addext subjectAltName=IP:127.0.0.1 -keyout " + folder_ +
                             "/key.pem -out " + folder_ + "/cert.pem >/dev/null 2>&1";
    // Leaves port_ empty and pid_ at -1, so Ready reports false and the destructor has no process
    // to end.
    if (std::system(make.c_str()) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      const std::string script = std::string(SABREL_TEST_DIR) + "/tls_sink.py";
      const std::string cert = folder_ + "/cert.pem", key = folder_ + "/key.pem";
      const std::string port = folder_ + "/port", log = folder_ + "/log";
      execl("/usr/bin/python3", "python3", script.c_str(), cert.c_str(), key.c_str(),
            port.c_str(), log.c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails; the child must not go on running the test program.
      _exit(127);
    }
    // Polls for up to 400 × 50 ms = 20 s until the port file holds a line.
    for (int i = 0; i < 400 && port_.empty(); ++i) {
      std::this_thread::sleep_for(50ms);
      std::ifstream in(folder_ + "/port");
      std::getline(in, port_);
    }
  }
  ~UntrustedCollector() {
    // The guard matters because kill with -1 would signal every process the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    // The overload with an error code does not throw, as fits a destructor.
    std::filesystem::remove_all(folder_, ignored);
  }
  bool Ready() const { return !port_.empty(); }
  std::string Url() const { return "https://127.0.0.1:" + port_ + "/sabrel/api/report/raw"; }
  std::string Cert() const { return folder_ + "/cert.pem"; }
  // Each comparison adds 0 or 1, and a log that does not exist yet counts as 0.
  size_t Count(const std::string& prefix) const {
    std::ifstream in(folder_ + "/log");
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  std::string folder_;
  std::string port_;
  pid_t pid_ = -1;
};

TEST(SabrelHelperTlsTest, UntrustedCertificateGetsNoReport) {
  UntrustedCollector collector;
  ASSERT_TRUE(collector.Ready());
  // This control request proves that the collector accepts and logs a body, so a missing report
  // later means refusal and not a dead server.
  const std::string trusted = "curl -s -o /dev/null --cacert " + collector.Cert() +
                              " -d trusted " + collector.Url();
  ASSERT_EQ(std::system(trusted.c_str()), 0);
  ASSERT_EQ(collector.Count("body"), 1u);

  setenv("SABREL_ENDPOINT", collector.Url().c_str(), 1);
  {
    sabrel::SabrelHelper helper("cloud_abcdefghijklmnop", false);
    Json::Value report;
    report["n"] = 1;
    helper.AsynSabrelLog(report);
    const auto limit = std::chrono::steady_clock::now() + 20s;
    // The wait stays inside the helper's scope, because destroying the helper would drop the
    // report before it was tried.
    while (collector.Count("refused") == 0 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(50ms);
  }
  unsetenv("SABREL_ENDPOINT");
  EXPECT_EQ(collector.Count("refused"), 1u);
  // The one body is still that of the control request.
  EXPECT_EQ(collector.Count("body"), 1u) << "the report went to an unverified peer";
}

}  // namespace
