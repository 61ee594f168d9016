/*
 * Queues JSON reports on the caller's thread and posts them with libcurl from one worker thread.
 * AsynSabrelLog wraps and serializes a report, then adds the text to a bounded queue under the
 * mutex; Run takes texts from the front and hands them to Post with the mutex released. The
 * stopping flag ties shutdown together: it ends the worker's wait and, through the progress
 * callback, aborts a transfer. With an empty endpoint no worker is started and reports are
 * discarded on entry.
 */
#include "SabrelHelper/sabrel_helper.h"

#include <curl/curl.h>
#include <json/writer.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace sabrel {

namespace {

constexpr char kTestEndpoint[] = "https://apm-test.corvane.example/sabrel/api/report/raw";
constexpr char kReleaseEndpoint[] = "https://apm.corvane.example/sabrel/api/report/raw";

std::once_flag g_curlInit;

// Claiming the full size keeps the transfer going; a smaller count would make curl fail it, and
// without a callback curl would write the answer to stdout.
size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

struct SabrelHelper::Impl {
  std::string dataId;
  bool isTest = false;
  std::string endpoint;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::string> waiting;  // guarded by mutex
  // Atomic because Progress reads it during a transfer without holding the mutex.
  std::atomic<bool> stopping{false};
  std::thread worker;

  // A nonzero result makes curl abort the transfer, which is how the destructor cuts a request
  // short.
  static int Progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Impl*>(self)->stopping ? 1 : 0;
  }

  void Post(CURL* curl, const std::string& body) {
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // An empty Expect header stops curl from asking for "100 Continue" and waiting for it before
    // larger bodies.
    headers = curl_slist_append(headers, "Expect:");
    // The handle is reused: a reset clears the options but keeps open connections for the next
    // report.
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, endpoint.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // curl does not copy these bytes, so body must outlive the perform call.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &DiscardBody);
    // Without this curl never calls the progress function.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Impl::Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_perform(curl);  // undelivered reports are dropped
    curl_slist_free_all(headers);
  }

  void Run() {
    CURL* curl = curl_easy_init();
    for (;;) {
      std::string body;
      {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [this] { return stopping || !waiting.empty(); });
        if (stopping) break;
        body = std::move(waiting.front());
        waiting.pop_front();
      }
      if (curl) Post(curl, body);
    }
    if (curl) curl_easy_cleanup(curl);
  }
};

SabrelHelper::SabrelHelper(const std::string& dataId, bool isTest) : impl_(new Impl) {
  std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->dataId = dataId;
  impl_->isTest = isTest;
  const char* configured = std::getenv("SABREL_ENDPOINT");
  impl_->endpoint = configured ? configured : (isTest ? kTestEndpoint : kReleaseEndpoint);
  // Started last, because the worker reads endpoint without the lock.
  if (!impl_->endpoint.empty()) impl_->worker = std::thread([impl = impl_.get()] { impl->Run(); });
}

SabrelHelper::~SabrelHelper() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Set under the mutex so the worker cannot miss the wake-up between testing its condition and
    // going to sleep.
    impl_->stopping = true;
    impl_->waiting.clear();
  }
  impl_->wake.notify_all();
  if (impl_->worker.joinable()) impl_->worker.join();
}

void SabrelHelper::AsynSabrelLog(const Json::Value& report) {
  if (impl_->endpoint.empty()) return;
  Json::Value envelope(Json::objectValue);
  envelope["data_id"] = impl_->dataId;
  envelope["test"] = impl_->isTest;
  envelope["time"] = static_cast<Json::Int64>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  envelope["report"] = report;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  std::string body = Json::writeString(builder, envelope);
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // The report in flight has already left the queue, so up to 257 can be undelivered at once.
    if (impl_->stopping || impl_->waiting.size() >= kMaxWaiting) return;
    impl_->waiting.push_back(std::move(body));
  }
  impl_->wake.notify_one();
}

const std::string& SabrelHelper::Endpoint() const { return impl_->endpoint; }

}  // namespace sabrel
