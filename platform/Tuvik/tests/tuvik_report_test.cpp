// The report library against a loopback report service: what an event carries, the bounds of
// its store, retries of failed sends, and that recording and posting never wait for the network.
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>
#include <sstream>

#include "Tuvik/tuvik_report.h"
#include "platform/http_test_server/loopback_http_server.h"

namespace {

using http_test::LoopbackHttpServer;
using http_test::Request;
using http_test::Response;

// One flat list comes back, in request order and then line order: a body is read as one JSON
// document per line, and a line that does not parse is dropped without notice.
std::vector<Json::Value> Events(const std::vector<Request>& requests) {
  std::vector<Json::Value> events;
  for (const auto& request : requests) {
    std::istringstream lines(request.body);
    for (std::string line; std::getline(lines, line);) {
      Json::Value event;
      std::istringstream text(line);
      if (Json::parseFromStream(Json::CharReaderBuilder(), text, &event, nullptr))
        events.push_back(event);
    }
  }
  return events;
}

// An event without an "event" member gives an empty name rather than being skipped, so it still
// shows up when the whole list is compared.
std::vector<std::string> Names(const std::vector<Json::Value>& events) {
  std::vector<std::string> names;
  for (const auto& event : events) names.push_back(event["event"].asString());
  return names;
}

class TuvikReportTest : public ::testing::Test {
 protected:
  // Each test calls this before it builds its TuvikReport, so the address is already in the
  // environment whichever call reads it.
  void Point(const LoopbackHttpServer& server) {
    ::setenv("TUVIK_REPORT_URL", server.Url("/report").c_str(), 1);
  }
  // The variable belongs to the whole process; left set, it would lead the next test to the port
  // of a server that has gone.
  void TearDown() override { ::unsetenv("TUVIK_REPORT_URL"); }
};

TEST_F(TuvikReportTest, EventCarriesIdVersionTidAndTheCommonPropertiesSetBeforeIt) {
  LoopbackHttpServer server([](const Request&) { return Response{}; });
  Point(server);
  TuvikReport report;
  report.Init("abc123", "1.0.0.0");
  report.SetTid("AA:BB:CC:DD:EE:FF");
  report.AddCommonProperties("exe_name", "Corvane");
  report.AddCommonProperties("exe_name", "Corvane2");  // replaces
  EXPECT_TRUE(report.AddEvent("Startup"));
  // Added after the event was recorded. The last check expects it to be missing, which pins that
  // an event takes its properties at AddEvent and not when it is posted.
  report.AddCommonProperties("late", "x");
  EXPECT_TRUE(report.PostDataForce());
  // Posting does not wait for the network, so the request has to be awaited before the server's
  // record is read.
  ASSERT_TRUE(server.WaitForRequests(1));
  const auto requests = server.Requests();
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/report");
  const auto events = Events(requests);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["id"], "abc123");
  EXPECT_EQ(events[0]["version"], "1.0.0.0");
  EXPECT_EQ(events[0]["tid"], "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(events[0]["event"], "Startup");
  EXPECT_EQ(events[0]["properties"]["exe_name"], "Corvane2");
  EXPECT_FALSE(events[0]["properties"].isMember("late"));
}

TEST_F(TuvikReportTest, StoreKeepsTheNewestUpToItsLimit) {
  LoopbackHttpServer server([](const Request&) { return Response{}; });
  Point(server);
  TuvikReport report;
  report.Init("id", "1");
  // Four events against a limit of 2: "a" and "b" are the ones given up, and "c" and "d" arrive in
  // recording order.
  report.SetCacheReportLimit(2);
  for (const char* name : {"a", "b", "c", "d"}) report.AddEvent(name);
  report.PostDataForce();
  ASSERT_TRUE(server.WaitForRequests(1));
  EXPECT_EQ(Names(Events(server.Requests())), (std::vector<std::string>{"c", "d"}));
}

TEST_F(TuvikReportTest, FailedSendsAreTriedAgainWithinTheirLimit) {
  // Atomic because the handler runs on the server's thread.
  std::atomic<int> calls{0};
  LoopbackHttpServer server([&](const Request&) {
    Response response;
    // Only the first request sees 0 here and gets a 500; later ones get the default 200.
    if (calls++ == 0) response.status = 500;
    return response;
  });
  Point(server);
  TuvikReport report;
  report.Init("id", "1");
  // The failed batch holds "a" and "b", and with room for one failed event only the newer "b" is
  // kept.
  report.SetCacheFailDataLimit(1);
  report.AddEvent("a");
  report.AddEvent("b");
  report.PostDataForce();
  ASSERT_TRUE(server.WaitForRequests(1));
  report.AddEvent("c");
  report.PostDataForce();
  ASSERT_TRUE(server.WaitForRequests(2));
  const auto requests = server.Requests();
  // The first request is left out, since it holds the failed batch itself. In the second, the
  // retried "b" comes ahead of the new "c".
  EXPECT_EQ(Names(Events({requests[1]})), (std::vector<std::string>{"b", "c"}));
}

TEST_F(TuvikReportTest, RecordingAndPostingDoNotWaitForASlowService) {
  std::mutex mutex;
  std::condition_variable released;
  // Both flags are guarded by `mutex`, and the one condition variable serves both directions. All
  // of these are declared before the server, so they outlive its thread, which the server's
  // destructor joins.
  bool release = false, entered = false;
  LoopbackHttpServer server([&](const Request&) {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    released.notify_all();
    // The wait gives up the mutex, so the test can set `release`; its limit keeps a failed test
    // from hanging in the server's destructor.
    released.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    return Response{};
  });
  Point(server);
  TuvikReport report;
  report.Init("id", "1");
  report.AddEvent("first");
  report.PostDataForce();
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(released.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
  }
  // The service holds the first send; these return while it is held.
  EXPECT_TRUE(report.AddEvent("second"));
  EXPECT_TRUE(report.PostDataForce());
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  released.notify_all();
  // A request is recorded only after its handler returns, so neither counts until the first one
  // has been released.
  ASSERT_TRUE(server.WaitForRequests(2));
  EXPECT_EQ(Names(Events(server.Requests())), (std::vector<std::string>{"first", "second"}));
}

TEST_F(TuvikReportTest, UnInitSendsWhatIsLeftAndRefusesLaterEvents) {
  LoopbackHttpServer server([](const Request&) { return Response{}; });
  Point(server);
  TuvikReport report;
  // Recording is refused until Init has been called.
  EXPECT_FALSE(report.AddEvent("before"));
  report.Init("id", "1");
  report.AddEvent("kept");
  // Nothing is posted explicitly in this test, so the arrival of "kept" is the work of UnInit.
  report.UnInit();
  EXPECT_FALSE(report.AddEvent("after"));
  ASSERT_TRUE(server.WaitForRequests(1));
  EXPECT_EQ(Names(Events(server.Requests())), (std::vector<std::string>{"kept"}));
}

}  // namespace
