#include "key_picture_asks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>

namespace strevo {
namespace {

using namespace std::chrono_literals;

// Outputs of one encoder under the process's bound (two asks at once, one more a second, asks
// 200 ms apart shared), each session holding 250 ms and asking again after a second. Each
// token: the output (a letter), what happens (s session begins, e it ends, k key picture handed
// over, p other picture, ? the worker looks whether to ask), and the ms. `asked` lists the
// looks that asked, `taken` the pictures the sessions took.
TEST(StrevoKeyPictureAsksTest, SessionsHoldThenAskWithinABudgetSharedAcrossOutputs) {
  struct Case {
    const char* name;
    std::string events;
    std::string asked;
    std::string taken;
  };
  const Case cases[] = {
      {"a session asks once its hold has passed", "as0 a?0 a?200 a?250", "a?250 ", ""},
      {"a key picture handed over within the hold is not taken: the session still asks",
       "as0 ak100 ap140 a?250 ap290 ak300 ap340", "a?250 ", "ak300 ap340 "},
      {"asked again a second later while it still waits", "as0 a?250 ap300 a?600 a?1250",
       "a?250 a?1250 ", ""},
      {"a key picture ends the asks", "as0 a?250 ak290 ap330 a?1300", "a?250 ", "ak290 ap330 "},
      {"no session, no ask", "a?0 a?3000", "", ""},
      {"pictures dropped to a slow server ask nothing: the session has begun with its key",
       "as0 a?250 ak280 ap320 a?400 ap5000 a?5000", "a?250 ", "ak280 ap320 ap5000 "},
      {"two servers that drop together each ask at once", "as0 a?250 bs400 b?650",
       "a?250 b?650 ", ""},
      {"an ask within 200 ms of another's is not made: that key picture serves both",
       "as0 bs50 a?250 b?300 ak320 bk320 b?400", "a?250 ", "ak320 bk320 "},
      {"one whose hold ends after that key picture asks itself",
       "as0 a?250 bs210 ak290 bk290 b?460", "a?250 b?460 ", "ak290 "},
      {"a third at once waits for the budget's refill",
       "as0 bs300 cs600 a?250 b?550 c?850 c?1200 c?1450", "a?250 b?550 c?1450 ", ""},
      {"a server that keeps dropping the connection asks once a second past the budget",
       "as0 a?250 ae400 as500 a?750 ae900 as1000 a?1250 ae1400 as1500 a?1750 ae1900 as2000 a?2250 "
       "ae2400 as2500 a?2750",
       "a?250 a?750 a?1250 a?2250 ", ""},
  };
  const auto origin = std::chrono::steady_clock::time_point{} + 1h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyAskBound bound(1s, 2, 200ms);
    std::map<char, KeyPictureAsks> outputs;
    std::istringstream tokens(c.events);
    std::string token, asked, taken;
    while (tokens >> token) {
      KeyPictureAsks& output = outputs.try_emplace(token[0], bound, 250ms, 1s).first->second;
      const auto at = origin + std::chrono::milliseconds(std::stoi(token.substr(2)));
      switch (token[1]) {
        case 's': output.SessionBegins(at); break;
        case 'e': output.SessionEnds(); break;
        case 'k':
        case 'p':
          if (output.Picture(token[1] == 'k', at)) taken += token + " ";
          break;
        case '?':
          if (output.Due(at)) asked += token + " ";
          break;
      }
    }
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(taken, c.taken);
  }
}

}  // namespace
}  // namespace strevo
