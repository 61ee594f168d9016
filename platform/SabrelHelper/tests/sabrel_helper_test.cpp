// The APM sender against a loopback collector: what it posts, that it never blocks its caller,
// how many reports it keeps while the collector stalls, and that it ends at once.
#include "SabrelHelper/sabrel_helper.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <stdlib.h>

#include <chrono>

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
  void SetUp() override { setenv("SABREL_ENDPOINT", sink_.Url().c_str(), 1); }
  void TearDown() override { unsetenv("SABREL_ENDPOINT"); }
  sabrel_test::HttpSink sink_;
};

TEST_F(SabrelHelperTest, PostsEachReportInOrderWithItsDataIdAndEnvironment) {
  for (bool isTest : {true, false}) {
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
    ASSERT_TRUE(sink_.WaitFor(1));  // the first one is in flight, unanswered
    for (int i = 1; i < 2000; ++i) helper.AsynSabrelLog(report);
  }  // ends the request in flight and drops what waits
  // Far below the 10 s a request may take, on any load.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  sink_.Release();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sink_.Bodies().size(), 1u);

  // While it stalls, at most kMaxWaiting wait behind the one in flight.
  sink_.Hold();
  sabrel::SabrelHelper helper("cloud_abcdefghijklmnop", true);
  Json::Value report;
  helper.AsynSabrelLog(report);
  ASSERT_TRUE(sink_.WaitFor(2));
  for (int i = 0; i < 2000; ++i) helper.AsynSabrelLog(report);
  sink_.Release();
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
