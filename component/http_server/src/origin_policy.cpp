/*
 * Decides whether a connection may come from a given browser origin. The constructor sorts the
 * allowed entries into a wildcard flag, a loopback flag and a list of exact origins, and Allows
 * tries them in that order. Entries and incoming origins pass through the same Normalise, so
 * letter case, outer spaces and one closing slash make no difference.
 */
#include "origin_policy.h"

#include <algorithm>
#include <cctype>

namespace Vorlan {
namespace Http {

namespace {

std::string Normalise(std::string text) {
  const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
  text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// The length check comes first, so stoi sees at most three digits and cannot overflow.
bool IsDecimalOctet(const std::string& text) {
  if (text.empty() || text.size() > 3) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return std::stoi(text) <= 255;
}

bool IsLoopbackIpv4(const std::string& host) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (;;) {
    const auto dot = host.find('.', start);
    // Empty parts are kept: "127..0.1" gives four parts, and the empty one then fails as an octet.
    parts.push_back(host.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 4 || parts[0] != "127") return false;
  return std::all_of(parts.begin(), parts.end(), IsDecimalOctet);
}

}  // namespace

OriginPolicy::OriginPolicy(const std::vector<std::string>& allowed) {
  for (const std::string& entry : allowed) {
    const std::string origin = Normalise(entry);
    if (origin.empty()) continue;
    if (origin == "*")
      any_ = true;
    else if (origin == "loopback")
      loopback_ = true;
    else
      origins_.push_back(origin);
  }
  // An empty or blank list falls back to loopback, but naming one exact origin leaves loopback off
  // unless it is listed too.
  if (!any_ && origins_.empty()) loopback_ = true;
}

bool OriginPolicy::Allows(bool present, const std::string& origin) const {
  if (!present || any_) return true;
  if (loopback_ && IsLoopbackOrigin(origin)) return true;
  const std::string normalised = Normalise(origin);
  // The whole text must match, so an entry without a port does not cover the same host with one.
  return std::find(origins_.begin(), origins_.end(), normalised) != origins_.end();
}

bool OriginPolicy::IsLoopbackOrigin(const std::string& origin) {
  const std::string text = Normalise(origin);
  std::string rest;
  if (text.rfind("http://", 0) == 0)
    rest = text.substr(7);
  else if (text.rfind("https://", 0) == 0)
    rest = text.substr(8);
  else
    return false;
  // An origin is scheme, host and port only: anything after them makes it no origin at all.
  if (rest.find_first_of("/?#@") != std::string::npos) return false;
  std::string host = rest, port;
  // Brackets go first because an IPv6 address has colons of its own: "[::1]:8080" splits into
  // "[::1]" and ":8080".
  if (!rest.empty() && rest[0] == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos) return false;
    host = rest.substr(0, close + 1);
    port = rest.substr(close + 1);
  } else if (const auto colon = rest.find(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon);
  }
  if (!port.empty()) {
    // The port still carries its colon, so six characters mean five digits.
    if (port[0] != ':' || port.size() == 1 || port.size() > 6) return false;
    for (std::size_t i = 1; i < port.size(); ++i)
      if (!std::isdigit(static_cast<unsigned char>(port[i]))) return false;
  }
  return host == "localhost" || host == "[::1]" || IsLoopbackIpv4(host);
}

}  // namespace Http
}  // namespace Vorlan
