#include "stream_records.h"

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
  if (records_.size() >= kMaxRecords && !records_.count(url)) records_.erase(records_.begin());
  return records_[url];
}

Timeline StreamRecords::LoadTimeline(const std::string& url) {
  Vorlan::MutexLock lock(mutex_);
  return RecordOf(url).timeline;
}

void StreamRecords::StoreTimeline(const std::string& url, const Timeline& timeline) {
  Vorlan::MutexLock lock(mutex_);
  RecordOf(url).timeline = timeline;
}

bool StreamRecords::ExchangeFailing(const std::string& url, bool failing) {
  Vorlan::MutexLock lock(mutex_);
  return std::exchange(RecordOf(url).failing, failing);
}

}  // namespace strevo
