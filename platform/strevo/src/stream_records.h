#pragma once
// What the process keeps per stream URL across its adapters: the URL's timeline and whether the
// last attempt to it failed (a run of failures is warned about once). Bounded: past 256 URLs
// the record of one that no session holds makes room for the next. Process-wide; any thread.
#include <map>
#include <memory>
#include <string>

#include "platform/os/thread_annotations.h"
#include "url_timeline.h"

namespace strevo {

class StreamRecords {
 public:
  static StreamRecords& Process();

  // The URL's timeline, shared with every session that holds it.
  std::shared_ptr<UrlTimeline> TimelineOf(const std::string& url);
  // Marks the URL failing or not; whether it was.
  bool ExchangeFailing(const std::string& url, bool failing);

 private:
  struct Record {
    std::shared_ptr<UrlTimeline> timeline = std::make_shared<UrlTimeline>();
    bool failing = false;
  };

  Record& RecordOf(const std::string& url) REQUIRES(mutex_);

  Platform::Mutex mutex_;
  std::map<std::string, Record> records_ GUARDED_BY(mutex_);  // by URL
};

}  // namespace strevo
