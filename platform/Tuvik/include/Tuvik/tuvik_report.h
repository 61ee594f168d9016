#pragma once
// The event-report library's stand-in. A TuvikReport records events for one report id, each
// with the common properties set so far, into a bounded in-memory store of JSON lines, and a
// worker thread of its own sends them with an HTTP POST (one JSON object per line) to the report
// service. Nothing here blocks on the network: PostDataForce only wakes the worker. Every
// operation may be called from any thread.
//
// The service address is the report library's own setting: the environment variable
// TUVIK_REPORT_URL (http:// or https://), else the deployment's default.
#include <memory>
#include <string>

namespace Tuvik {

// Unsent events kept at most, and failed events kept for another try at most; the oldest go
// first when a bound is reached.
constexpr unsigned kDefaultCacheReportLimit = 1000;
constexpr unsigned kDefaultCacheFailDataLimit = 1000;

}  // namespace Tuvik

class TuvikReport {
 public:
  TuvikReport();
  TuvikReport(const TuvikReport&) = delete;
  TuvikReport& operator=(const TuvikReport&) = delete;
  // UnInit.
  ~TuvikReport();

  // Starts the report's work for `id`; events before Init are refused.
  void Init(const std::string& id, std::string version);
  // Sends what is recorded (bounded wait for a send in progress) and ends the worker.
  void UnInit();
  void SetTid(const std::string& tid);
  // Goes with every later event; a key set again replaces its value.
  bool AddCommonProperties(const std::string& key, const std::string& value);
  // Records one event; false before Init or after UnInit.
  bool AddEvent(const std::string& name);
  void SetCacheReportLimit(unsigned limit);
  void SetCacheFailDataLimit(unsigned limit);
  // Asks the worker to send what is recorded now; returns at once.
  bool PostDataForce();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};
