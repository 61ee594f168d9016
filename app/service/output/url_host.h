#pragma once
// A host as it stands in a URL: an IPv6 address goes in brackets, or its colons would be read as
// the port's.
#include <string>

inline std::string UrlHost(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}
