#pragma once
// The HTTP client library's entry points, over libcurl. Plain HTTP GET only: no other scheme, no
// redirects followed, every request bounded in time. Thread-safe: each request uses its own
// handle, and no signal is raised or caught (time-outs do not rely on SIGALRM).
#include <cstdint>
#include <map>
#include <string>

#define WEBRELL_API __attribute__((visibility("default")))

struct HttpRequestParam {
  std::string url;  // "http://host:port/path"; any other scheme is refused
  std::map<std::string, std::string> headers;  // sent as "name: value"
  std::map<std::string, std::string> queries;  // appended to the URL, escaped
  std::map<std::string, std::string> cookies;  // sent as one Cookie header
  int64_t connectTimeout = 0;   // milliseconds; 0 or less means the default bound, 10 s
  int64_t transferTimeout = 0;  // milliseconds for the whole request; as above
};

struct HttpResponseParam {
  int statusCode = 0;  // 0 when no response arrived
  std::string body;    // at most kMaxBodyBytes; a longer body fails the request
  std::map<std::string, std::string> headers;  // names in lower case; the last of a name wins
  std::string error;   // why the request failed, empty on success
};

namespace Webrell {

constexpr size_t kMaxBodyBytes = 4u << 20;

// True when a complete response arrived (whatever its status code); the response is filled.
// False for a refused URL, a connection failure, a time-out or an oversized body; `error` says
// which. Callable from any thread, with or without InitWebrell.
WEBRELL_API bool HttpGet(const HttpRequestParam& request, HttpResponseParam& response);

}  // namespace Webrell

// Once per process before the first request from several threads; later calls do nothing.
WEBRELL_API void InitWebrell();
// Ends the library; requests after it are not supported.
WEBRELL_API void UnInitWebrell();
