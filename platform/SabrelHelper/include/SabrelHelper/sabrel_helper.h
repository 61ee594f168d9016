#pragma once
// Sends APM reports in the background. Each report is posted as one JSON object
//   {"data_id": <data id>, "test": <bool>, "time": <ms since the epoch>, "report": <report>}
// with Content-Type application/json to the endpoint, one request per report, in the order
// given. The endpoint is the environment variable SABREL_ENDPOINT when it is set (set but empty:
// reports are dropped, nothing is sent), else the built-in one of the environment the test flag
// selects. Certificates and host names of HTTPS endpoints are verified; redirects are not
// followed; a request takes at most 10 s. Nothing is retried: a report that cannot be delivered
// is dropped, as is one given while 256 wait.
#include <memory>
#include <string>

#include <json/value.h>

#define SABREL_HELPER_API __attribute__((visibility("default")))

namespace sabrel {

class SABREL_HELPER_API SabrelHelper {
 public:
  SabrelHelper(const std::string& dataId, bool isTest);
  // Drops the waiting reports, ends a request in flight at once and joins the worker.
  ~SabrelHelper();
  SabrelHelper(const SabrelHelper&) = delete;
  SabrelHelper& operator=(const SabrelHelper&) = delete;

  // Copies the report into the queue and returns at once; any thread.
  void AsynSabrelLog(const Json::Value& report);

  // The endpoint chosen at construction (empty: sending is off).
  const std::string& Endpoint() const;

  static constexpr size_t kMaxWaiting = 256;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sabrel
