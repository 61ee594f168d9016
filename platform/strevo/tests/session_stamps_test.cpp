#include "session_stamps.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace strevo {
namespace {

// Sessions of one URL. Each token: the session (a letter), then `+` it begins with the key
// picture of that pts, `k` a key picture within it, `v` a picture, `s` sound, or `-` it ends. What each unit was stamped,
// "x" for one dropped.
std::string StampsOf(const std::string& script) {
  auto timeline = std::make_shared<UrlTimeline>();
  std::map<char, SessionStamps> sessions;
  std::istringstream tokens(script);
  std::string token, out;
  while (tokens >> token) {
    SessionStamps& session = sessions[token[0]];
    if (token[1] == '-') {
      session.End();
      continue;
    }
    MediaItem item;
    item.video = token[1] != 's';
    item.key = token[1] == '+' || token[1] == 'k';
    item.pts = static_cast<uint32_t>(std::stoul(token.substr(2)));
    if (item.key) session.Begin(timeline, item);
    int64_t ms = 0;
    out += session.Stamp(item, ms) ? std::to_string(ms) + " " : std::string("x ");
  }
  return out;
}

TEST(StrevoSessionStampsTest, SessionsOfOneUrlGoOnOneTimeline) {
  struct Case {
    const char* name;
    std::string script;
    std::string stamps;
  };
  const Case cases[] = {
      {"a later session goes on from the last unit", "a+1000 as1010 av1040 a- b+5000 bs5010",
       "0 10 40 4000 4010 "},
      {"a unit behind its track's last, or before the session's first, is dropped",
       "a+1000 as1200 av1040 as1100 a- b+3000 bs2990 bs3100 bv2900", "0 200 40 x 2000 x 2100 x "},
      {"a session that begins while an older one still sends joins its timeline, and the next "
       "goes on from the last unit either sent",
       "a+1000 av2000 b+2000 bv2500 av3000 av3500 a- b- c+3600", "0 1000 1000 1500 2000 2500 2600 "},
      {"a joining session whose key picture lies behind the older one's last sends no picture "
       "before its next key picture, and the timeline goes on",
       "a+1000 av2040 b+2000 bv2080 bs2090 bk2100 bv2140 a- b- c+2200", "0 1040 x x 1090 1100 1140 1200 "},
      {"stamps go on across the wrap of the 32-bit clock", "a+4294966296 av4294967256 av1000 a- b+2000",
       "0 960 2000 3000 "},
      {"a session long after the last starts anew, and the older timeline's units move nothing",
       "a+1000 b+2200001000 av1040 b- c+2200002000", "0 0 40 1000 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StampsOf(c.script), c.stamps);
  }
}

}  // namespace
}  // namespace strevo
