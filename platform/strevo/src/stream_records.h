#pragma once
// What the process keeps per stream URL across its adapters: the URL's timeline and whether the
// last attempt to it failed (a run of failures is warned about once). Bounded: past 256 URLs
// one record makes room for the next. Process-wide; any thread.
#include <map>
#include <string>

#include "foundation/thread/thread_annotations.h"
#include "timeline.h"

namespace strevo {

class StreamRecords {
 public:
  static StreamRecords& Process();

  Timeline LoadTimeline(const std::string& url);
  void StoreTimeline(const std::string& url, const Timeline& timeline);
  // Marks the URL failing or not; whether it was.
  bool ExchangeFailing(const std::string& url, bool failing);

 private:
  struct Record {
    Timeline timeline;
    bool failing = false;
  };

  Record& RecordOf(const std::string& url) REQUIRES(mutex_);

  Vorlan::Mutex mutex_;
  std::map<std::string, Record> records_ GUARDED_BY(mutex_);  // by URL
};

}  // namespace strevo
