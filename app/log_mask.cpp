#include "log_mask.h"

#include <cstring>

namespace {

constexpr char kKey[] = "\"liveId\"";

// The characters JSON and the old pattern's \s allow between tokens.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::size_t SkipSpaces(const std::string& text, std::size_t at) {
  while (at < text.size() && IsSpace(text[at])) ++at;
  return at;
}

}  // namespace

std::string MaskLiveId(const std::string& liveId) {
  if (liveId.size() <= 4) return std::string(liveId.size(), '*');
  return liveId.substr(0, 4) + std::string(liveId.size() - 4, '*');
}

std::string MaskLiveIdsInText(const std::string& text) {
  const std::size_t keyLength = std::strlen(kKey);
  std::string out;
  std::size_t copied = 0;  // text before this is in out
  std::size_t from = 0;
  for (;;) {
    const std::size_t key = text.find(kKey, from);
    if (key == std::string::npos) break;
    std::size_t at = SkipSpaces(text, key + keyLength);
    if (at >= text.size() || text[at] != ':') {
      from = key + 1;
      continue;
    }
    at = SkipSpaces(text, at + 1);
    if (at >= text.size() || text[at] != '"') {
      from = key + 1;
      continue;
    }
    const std::size_t value = at + 1;
    std::size_t end = value;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    if (end > text.size()) end = text.size();  // a lone backslash at the very end
    out.append(text, copied, value - copied);
    out += MaskLiveId(text.substr(value, end - value));
    copied = end;
    from = end < text.size() ? end + 1 : end;
  }
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

std::string MaskedForLog(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return MaskLiveIdsInText(text);
  return MaskLiveIdsInText(text.substr(0, limit)) + "...(" + std::to_string(text.size()) +
         " bytes)";
}
