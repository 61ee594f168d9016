// Live ids in log lines: what of an id a masked text still shows, for whole and cut messages.
#include "log_mask.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// In each masked case the first four characters of the value stay and every later one becomes one
// star, so the text keeps its length. Characters are counted as written, not as decoded:
// ab\"cd\"ef is ten characters, a backslash counting as one, and gives ab\" plus six stars. A
// value of four or fewer characters becomes stars throughout.
TEST(LogMaskTest, MaskLiveIdsInTextMasksEveryLiveIdValue) {
  const struct {
    const char* name;
    std::string text;
    std::string masked;
  } cases[] = {
      {"compact", R"({"liveId":"abcd1234"})", R"({"liveId":"abcd****"})"},
      {"styled", "{\n   \"liveId\" : \"abcdef\"\n}", "{\n   \"liveId\" : \"abcd**\"\n}"},
      {"four or fewer", R"({"liveId":"abcd","x":"liveId"})", R"({"liveId":"****","x":"liveId"})"},
      {"empty", R"({"liveId":""})", R"({"liveId":""})"},
      {"escaped quotes", R"({"liveId":"ab\"cd\"ef","k":1})", R"({"liveId":"ab\"******","k":1})"},
      {"escaped backslash last", R"({"liveId":"abcde\\","k":"v"})",
       R"({"liveId":"abcd***","k":"v"})"},
      {"several", R"([{"liveId":"secret-1"},{"data":{"liveId":"secret-2"}}])",
       R"([{"liveId":"secr****"},{"data":{"liveId":"secr****"}}])"},
      {"not a string", R"({"liveId":123456,"b":"liveId"})", R"({"liveId":123456,"b":"liveId"})"},
      {"key inside a string", R"({"m":"\"liveId\":\"abcdefg\""})",
       R"({"m":"\"liveId\":\"abcdefg\""})"},
      {"cut inside the id", R"({"liveId":"abcdefgh)", R"({"liveId":"abcd****)"},
      {"cut after a backslash", R"({"liveId":"abcdef\)", R"({"liveId":"abcd***)"},
      {"cut before the value", R"({"liveId" :)", R"({"liveId" :)"},
      {"no id", "plain text", "plain text"},
      // A key written with escapes is the same member to the JSON reader.
      {"escaped key", R"({"live\u0049d":"abcdefgh"})", R"({"live\u0049d":"abcd****"})"},
      {"key all escapes", R"({"\u006Civ\u0065\u0049\u0064" : "abcdefgh"})",
       R"({"\u006Civ\u0065\u0049\u0064" : "abcd****"})"},
      {"escape of another key", R"({"live\u0049e":"abcdefgh","liveI\d":"x"})",
       R"({"live\u0049e":"abcdefgh","liveI\d":"x"})"},
      {"cut inside an escaped key", R"({"live\u00)", R"({"live\u00)"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskLiveIdsInText(c.text), c.masked) << c.name;
}

// No time limit is asserted, so a scan that went quadratic would show up as a slow run, not as a
// failed check.
TEST(LogMaskTest, MaskLiveIdsInTextScansMegabyteIdsAndManyKeys) {
  const std::string id(1 << 20, 'a');
  // The id has 1048576 characters: four stay and 1048572 become stars.
  EXPECT_EQ(MaskLiveIdsInText(R"({"liveId":")" + id + "\"}"),
            R"({"liveId":"aaaa)" + std::string(id.size() - 4, '*') + "\"}");
  std::string keys;
  for (int i = 0; i < 50000; ++i) keys += R"("liveId":0,)";
  EXPECT_EQ(MaskLiveIdsInText(keys), keys);
  // Each piece opens with a string that decodes to liveI and then closes, one letter short of the
  // key, so the scan has to decode almost the whole name before it can reject it.
  std::string nearKeys;  // each decoded a few characters far, never a key
  for (int i = 0; i < 50000; ++i) nearKeys += R"("\u006civ\u0065I"""\u006C)";
  EXPECT_EQ(MaskLiveIdsInText(nearKeys), nearKeys);
}

// The text is cut at the limit first, then masked, and the byte count is added last. Here head has
// 30 characters and the frame 49. A limit of 40 leaves ten characters of the id, shown as four and
// six stars; a limit of 32 leaves two, and both are hidden. Masking after the cut must therefore
// cope with an id that has no closing quote.
TEST(LogMaskTest, MaskedForLogCutsBeforeItMasksAndNeverShowsMoreOfAnId) {
  const std::string head = R"({"type":100,"data":{"liveId":")";
  const std::string id = "0123456789abcdef";
  const std::string frame = head + id + "\"}}";
  // The count is that of the whole frame, 49, whatever the limit was.
  const std::string size = "...(" + std::to_string(frame.size()) + " bytes)";
  const struct {
    std::size_t limit;
    std::string logged;
  } cases[] = {
      {frame.size(), head + "0123************\"}}"},
      {head.size() + id.size(), head + "0123************" + size},  // cut at the id's end
      {head.size() + 10, head + "0123******" + size},  // cut inside the id
      {head.size() + 2, head + "**" + size},
      {head.size() - 3, head.substr(0, head.size() - 3) + size},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskedForLog(frame, c.limit), c.logged) << c.limit;
}

}  // namespace
