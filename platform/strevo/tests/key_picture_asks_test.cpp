#include "key_picture_asks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

namespace strevo {
namespace {

using namespace std::chrono_literals;

// Two outputs of one encoder. Each token: the output (a or b), what happens (s session begins,
// e it ends, k key picture, p other picture, ? the worker looks whether to ask), and the ms.
// `asked` lists the looks that asked.
TEST(StrevoKeyPictureAsksTest, AsksOnlyWhileASessionWaitsAndAtMostOnceABoundAcrossOutputs) {
  struct Case {
    const char* name;
    std::string events;
    std::string asked;
  };
  const Case cases[] = {
      {"a session begins: asked at once", "as0 a?0", "a?0 "},
      {"asked again while it still waits, once the bound has passed", "as0 a?0 ap40 a?40 ap2000 a?2000",
       "a?0 a?2000 "},
      {"a key picture ends the asks", "as0 a?0 ak500 ap2100 a?2100", "a?0 "},
      {"no session, no ask", "ap0 a?0 ak40 ap80 a?3000", ""},
      {"pictures dropped to a slow server ask nothing: the session has begun with its key",
       "as0 a?0 ak100 ap140 a?200 ap5000 a?5000", "a?0 "},
      {"another output's session within the bound waits for the same key picture",
       "as0 a?0 bs500 b?500 ak600 bk600 b?700", "a?0 "},
      {"and asks itself once the bound has passed", "as0 a?0 ak100 bs500 b?500 bp2000 b?2000",
       "a?0 b?2000 "},
      {"a server that keeps dropping the connection asks once a bound",
       "as0 a?0 ae300 as400 a?400 ae700 as800 a?800 ae1900 as2000 a?2000 ae2300 as2400 a?2400",
       "a?0 a?2000 "},
  };
  const auto origin = std::chrono::steady_clock::time_point{} + 1h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyAskBound bound(2s);
    KeyPictureAsks a(bound), b(bound);
    std::istringstream tokens(c.events);
    std::string token, asked;
    while (tokens >> token) {
      KeyPictureAsks& output = token[0] == 'a' ? a : b;
      const auto at = origin + std::chrono::milliseconds(std::stoi(token.substr(2)));
      switch (token[1]) {
        case 's': output.SessionBegins(); break;
        case 'e': output.SessionEnds(); break;
        case 'k': output.Picture(true); break;
        case 'p': output.Picture(false); break;
        case '?':
          if (output.Due(at)) asked += token + " ";
          break;
      }
    }
    EXPECT_EQ(asked, c.asked);
  }
}

}  // namespace
}  // namespace strevo
