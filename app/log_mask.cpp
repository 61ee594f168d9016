#include "log_mask.h"

#include <regex>

std::string MaskLiveId(const std::string& liveId) {
  if (liveId.size() <= 4) return std::string(liveId.size(), '*');
  return liveId.substr(0, 4) + std::string(liveId.size() - 4, '*');
}

std::string MaskLiveIdsInText(const std::string& text) {
  if (text.find("liveId") == std::string::npos) return text;
  static const std::regex kMember(R"re(("liveId"\s*:\s*")((?:[^"\\]|\\.)*)")re");
  std::string out;
  auto begin = std::sregex_iterator(text.begin(), text.end(), kMember);
  size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    out.append(text, last, m.position(0) - last);
    out += m[1].str() + MaskLiveId(m[2].str()) + "\"";
    last = m.position(0) + m.length(0);
  }
  out.append(text, last, std::string::npos);
  return out;
}
