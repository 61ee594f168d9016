/*
 * Records events as JSON lines in memory and sends them in batches from a worker thread. AddEvent
 * serializes an event into pending_; Post sets a flag and wakes Work, which joins failed_ and
 * pending_ into one body, sends it with the mutex released and puts the lines back into failed_ if
 * the send fails. Init starts the worker, and UnInit lets it make a last pass and joins it, so the
 * state of the thread object also tells whether events are accepted. The public class only
 * forwards to Impl.
 */
#include "Tuvik/tuvik_report.h"

#include <curl/curl.h>
#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace {

constexpr char kDefaultReportUrl[] = "https://tuvik.corvane.example/api/v1/report";
constexpr long kConnectTimeoutMs = 3000;
constexpr long kTransferTimeoutMs = 5000;

std::string ReportUrl() {
  const char* url = std::getenv("TUVIK_REPORT_URL");
  // A variable that is set but empty counts as unset.
  return url && *url ? url : kDefaultReportUrl;
}

size_t DropBody(char*, size_t size, size_t count, void*) { return size * count; }

// One POST of `body`; true for a 2xx answer.
bool Send(const std::string& url, const std::string& body) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-ndjson");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // An empty string turns proxies off, even those named in the environment.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kTransferTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &DropBody);
  long status = 0;
  const bool done = curl_easy_perform(curl) == CURLE_OK &&
                    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK;
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // A 204 counts as delivered, while a 302 is a failure because redirects are not followed.
  return done && status >= 200 && status < 300;
}

// Lines are appended at the back, so the front holds the oldest; a limit of 0 empties the queue.
void Bound(std::deque<std::string>& lines, unsigned limit) {
  while (lines.size() > limit) lines.pop_front();
}

}  // namespace

class TuvikReport::Impl {
 public:
  ~Impl() { UnInit(); }

  void Init(const std::string& id, const std::string& version) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Calling Init again while the worker runs changes nothing, not even the id.
    if (worker_.joinable()) return;
    id_ = id;
    version_ = version;
    url_ = ReportUrl();
    // Needed after an earlier UnInit, or the new worker would end after its first pass.
    stopping_ = false;
    worker_ = std::thread([this] { Work(); });
  }

  void UnInit() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!worker_.joinable()) return;
      stopping_ = true;
    }
    wake_.notify_all();
    // Joined without the mutex, which the worker needs to finish. A send in progress and the final
    // one can each take up to 5 s.
    worker_.join();
  }

  void SetTid(const std::string& tid) {
    std::lock_guard<std::mutex> lock(mutex_);
    tid_ = tid;
  }

  bool AddCommonProperty(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Affects later events only, since recorded ones are already text.
    properties_[key] = value;
    return true;
  }

  bool AddEvent(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!worker_.joinable() || stopping_) return false;
    Json::Value event(Json::objectValue);
    event["id"] = id_;
    event["version"] = version_;
    event["tid"] = tid_;
    event["event"] = name;
    event["time"] = static_cast<Json::Int64>(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count());
    // A reference into the event, so the loop below fills the event itself.
    Json::Value& properties = event["properties"] = Json::Value(Json::objectValue);
    for (const auto& [key, value] : properties_) properties[key] = value;
    Json::StreamWriterBuilder writer;
    // Without indentation the writer puts no line breaks in, which keeps one event per line.
    writer["indentation"] = "";
    pending_.push_back(Json::writeString(writer, event));
    Bound(pending_, reportLimit_);
    return true;
  }

  void SetReportLimit(unsigned limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    reportLimit_ = limit;
    Bound(pending_, reportLimit_);
  }

  void SetFailLimit(unsigned limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    failLimit_ = limit;
    Bound(failed_, failLimit_);
  }

  bool Post() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!worker_.joinable()) return false;
      // The flag stays set while a send is running, so a request made then is served by the next
      // pass; several requests merge into one.
      postWanted_ = true;
    }
    wake_.notify_all();
    return true;
  }

 private:
  // Sends on request and once more when stopping; events that could not be sent wait among the
  // failed ones for the next request.
  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return postWanted_ || stopping_; });
      postWanted_ = false;
      // Taken before the mutex is released: if UnInit comes during the send, last is still false
      // and another pass picks up events recorded meanwhile.
      const bool last = stopping_;
      std::deque<std::string> batch;
      // Failed lines go first because they are older than the pending ones.
      batch.swap(failed_);
      for (auto& line : pending_) batch.push_back(std::move(line));
      pending_.clear();
      if (!batch.empty()) {
        std::string body;
        for (const auto& line : batch) body += line + "\n";
        const std::string url = url_;
        // Released for the network call so that callers can go on recording events.
        lock.unlock();
        const bool sent = Send(url, body);
        lock.lock();
        if (!sent) {
          // Walking backwards with push_front keeps the order: for a, b it pushes b, then a,
          // giving a, b.
          for (auto it = batch.rbegin(); it != batch.rend(); ++it) failed_.push_front(*it);
          // With 1000 failed and 500 pending lines in the batch, the default limit drops the
          // oldest 500.
          Bound(failed_, failLimit_);
        }
      }
      if (last) return;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::string id_, version_, tid_, url_;          // guarded by mutex_
  std::map<std::string, std::string> properties_;  // guarded by mutex_
  std::deque<std::string> pending_, failed_;       // guarded by mutex_
  // Both limits and both flags below are also read and written under mutex_.
  unsigned reportLimit_ = Tuvik::kDefaultCacheReportLimit;
  unsigned failLimit_ = Tuvik::kDefaultCacheFailDataLimit;
  bool postWanted_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

TuvikReport::TuvikReport() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
TuvikReport::~TuvikReport() = default;

void TuvikReport::Init(const std::string& id, std::string version) { impl_->Init(id, version); }
void TuvikReport::UnInit() { impl_->UnInit(); }
void TuvikReport::SetTid(const std::string& tid) { impl_->SetTid(tid); }
bool TuvikReport::AddCommonProperties(const std::string& key, const std::string& value) {
  return impl_->AddCommonProperty(key, value);
}
bool TuvikReport::AddEvent(const std::string& name) { return impl_->AddEvent(name); }
void TuvikReport::SetCacheReportLimit(unsigned limit) { impl_->SetReportLimit(limit); }
void TuvikReport::SetCacheFailDataLimit(unsigned limit) { impl_->SetFailLimit(limit); }
bool TuvikReport::PostDataForce() { return impl_->Post(); }
