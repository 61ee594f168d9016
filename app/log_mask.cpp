#include "log_mask.h"


namespace {

constexpr char kKey[] = "liveId";
constexpr std::size_t kNone = std::string::npos;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Where the JSON string opened by the quote at `at` ends (past its closing quote) when it reads
// `name` once its escapes are decoded, as the JSON reader takes a key; kNone otherwise. Reads at
// most six bytes per character of `name`.
std::size_t MatchKey(const std::string& text, std::size_t at, const char* name) {
  std::size_t i = at + 1;
  for (const char* n = name;; ++n) {
    if (i >= text.size()) return kNone;
    const char c = text[i];
    if (c == '"') return *n == '\0' ? i + 1 : kNone;
    if (*n == '\0') return kNone;
    unsigned code = static_cast<unsigned char>(c);
    if (c != '\\') {
      i += 1;
    } else if (i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\' || text[i + 1] == '/')) {
      code = static_cast<unsigned char>(text[i + 1]);
      i += 2;
    } else if (i + 5 < text.size() && text[i + 1] == 'u') {
      code = 0;
      for (std::size_t k = i + 2; k < i + 6; ++k) {
        const int digit = HexDigit(text[k]);
        if (digit < 0) return kNone;
        code = code * 16 + static_cast<unsigned>(digit);
      }
      i += 6;
    } else {
      return kNone;  // another escape, or one the text's end cuts: no character of the name
    }
    if (code != static_cast<unsigned char>(*n)) return kNone;
  }
}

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
  std::string out;
  std::size_t copied = 0;  // text before this is in out
  std::size_t from = 0;
  for (;;) {
    const std::size_t key = text.find('"', from);
    if (key == std::string::npos) break;
    from = key + 1;
    const std::size_t keyEnd = MatchKey(text, key, kKey);
    if (keyEnd == kNone) continue;
    std::size_t at = SkipSpaces(text, keyEnd);
    if (at >= text.size() || text[at] != ':') continue;
    at = SkipSpaces(text, at + 1);
    if (at >= text.size() || text[at] != '"') continue;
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
