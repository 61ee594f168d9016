/*
 * Performs each GET as one blocking transfer on a libcurl handle of its own. HttpGet checks the
 * scheme, builds the URL, header list and cookie line, and hands control to curl_easy_perform,
 * which calls OnHeader and OnBody on the calling thread as data arrives. Both write straight into
 * the caller's response through a Transfer on HttpGet's stack. When a transfer fails, whatever
 * they had gathered is wiped, so a caller gets either a whole response or just an error text. The
 * once flag for the global set-up is the only state shared between calls.
 */
#include "Webrell/webrell.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace {

// A time-out of 0 would mean "no limit" to libcurl; every request here stays bounded.
constexpr int64_t kDefaultTimeoutMs = 10000;

// 0 and -5 both give 10000, and 300 stays 300. The cap of one day, 86400000 ms, keeps the value
// within a 32-bit long.
long BoundedTimeout(int64_t ms) {
  if (ms <= 0) return static_cast<long>(kDefaultTimeoutMs);
  return static_cast<long>(std::min<int64_t>(ms, 24 * 3600 * 1000));
}

bool IsPlainHttp(const std::string& url) {
  static const std::string kScheme = "http://";
  if (url.size() <= kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

// Handed to both callbacks as their user pointer. `tooLarge` lets HttpGet tell its own abort from
// another failed transfer.
struct Transfer {
  HttpResponseParam* response;
  bool tooLarge = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  // Checked before appending, so the body never grows past the limit: exactly 4194304 bytes are
  // accepted, one more ends the transfer.
  if (transfer->response->body.size() + bytes > Webrell::kMaxBodyBytes) {
    transfer->tooLarge = true;
    return 0;  // makes libcurl end the transfer with CURLE_WRITE_ERROR
  }
  transfer->response->body.append(data, bytes);
  return bytes;
}

// libcurl calls this once per header line, line ending included. It must return the full byte
// count, or libcurl fails the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  std::string line(data, bytes);
  const size_t colon = line.find(':');
  if (colon == std::string::npos) {
    // A status line starts a new header block (an interim 100 answer comes before the real one).
    if (line.rfind("HTTP/", 0) == 0) transfer->response->headers.clear();
    return bytes;
  }
  std::string name = line.substr(0, colon);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string value = line.substr(colon + 1);
  const auto first = value.find_first_not_of(" \t");
  const auto last = value.find_last_not_of(" \t\r\n");
  value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
  transfer->response->headers[name] = value;
  return bytes;
}

// "a b" becomes "a%20b" and "c&d" becomes "c%26d", so a value cannot break up the query. The text
// is copied out before libcurl's buffer is freed.
std::string Escape(CURL* curl, const std::string& text) {
  char* escaped = curl_easy_escape(curl, text.data(), static_cast<int>(text.size()));
  std::string result = escaped ? escaped : "";
  curl_free(escaped);
  return result;
}

std::once_flag g_initOnce;

}  // namespace

void InitWebrell() {
  std::call_once(g_initOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The once flag stays set, so calling InitWebrell afterwards does not set libcurl up again.
void UnInitWebrell() { curl_global_cleanup(); }

bool Webrell::HttpGet(const HttpRequestParam& request, HttpResponseParam& response) {
  // Clears what an earlier call left in a reused response.
  response = HttpResponseParam();
  if (!IsPlainHttp(request.url)) {
    response.error = "only http:// URLs are fetched";
    return false;
  }
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    response.error = "no HTTP handle";
    return false;
  }
  CURL* h = curl.get();

  std::string url = request.url;
  if (!request.queries.empty()) {
    char separator = url.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [name, value] : request.queries) {
      url += separator + Escape(h, name) + "=" + Escape(h, value);
      separator = '&';
    }
  }
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
  for (const auto& [name, value] : request.headers) {
    // A failed append returns null and leaves the old list as it was, still owned by `headers` and
    // freed on return.
    curl_slist* grown = curl_slist_append(headers.get(), (name + ": " + value).c_str());
    if (!grown) {
      response.error = "out of memory";
      return false;
    }
    // From the second append on, `grown` is the same head that `headers` already holds; a reset
    // without this release would free the list just stored.
    headers.release();
    headers.reset(grown);
  }
  std::string cookies;
  for (const auto& [name, value] : request.cookies) {
    if (!cookies.empty()) cookies += "; ";
    cookies += name + "=" + value;
  }

  Transfer transfer{&response};
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Holds libcurl itself to HTTP as well, behind the check on the URL's text.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Direct connections only: a proxy from the environment would answer in the server's place.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, BoundedTimeout(request.connectTimeout));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, BoundedTimeout(request.transferTimeout));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  // libcurl may leave this buffer empty on a failure, which is why the error text falls back to
  // curl_easy_strerror.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (!cookies.empty()) curl_easy_setopt(h, CURLOPT_COOKIE, cookies.c_str());

  // A 404 or 500 still yields CURLE_OK, because libcurl is not asked to fail on error statuses.
  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    response.statusCode = 0;
    response.body.clear();
    response.headers.clear();
    response.error = transfer.tooLarge ? "response body too large"
                                       : (error[0] ? error : curl_easy_strerror(code));
    return false;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.statusCode = static_cast<int>(status);
  return true;
}
