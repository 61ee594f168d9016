/*
 * Keeps a record per URL for the whole process, so a later session can go on from what an earlier
 * one left.
 */
#include "stream_records.h"

#include <algorithm>
#include <utility>

namespace strevo {
namespace {

constexpr size_t kMaxRecords = 256;

}  // namespace

StreamRecords& StreamRecords::Process() {
  static StreamRecords records;
  return records;
}

StreamRecords::Record& StreamRecords::RecordOf(const std::string& url) {
  if (records_.size() >= kMaxRecords && !records_.count(url)) {
    // A count of one means only the map holds the timeline, so no session loses its own; when all
    // are held, the map grows past the bound.
    const auto unheld = std::find_if(records_.begin(), records_.end(),
                                     [](const auto& record) { return record.second.timeline.use_count() == 1; });
    if (unheld != records_.end()) records_.erase(unheld);
  }
  return records_[url];
}

std::shared_ptr<UrlTimeline> StreamRecords::TimelineOf(const std::string& url) {
  Platform::MutexLock lock(mutex_);
  return RecordOf(url).timeline;
}

bool StreamRecords::ExchangeFailing(const std::string& url, bool failing) {
  Platform::MutexLock lock(mutex_);
  // Gives back the previous flag, which shows the caller whether the state changed.
  return std::exchange(RecordOf(url).failing, failing);
}

}  // namespace strevo
