// Annex B streams as the encoders write them and as they arrive cut or padded: the units come
// out whole, without their start codes, and nothing outside a unit is taken for one.
#include "platform/media_units/h264_units.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies each unit's bytes out of `stream`, since an H264Unit is only a pointer and a size; the
// copies compare by content and don't depend on the stream afterwards.
std::vector<Bytes> Units(const Bytes& stream) {
  std::vector<Bytes> units;
  for (const Platform::H264Unit& unit : Platform::SplitAnnexB(stream.data(), stream.size())) {
    units.emplace_back(unit.data, unit.data + unit.size);
  }
  return units;
}

// `units` holds the expected bytes in stream order, each starting at the header byte.
struct SplitCase {
  std::string name;
  Bytes stream;
  std::vector<Bytes> units;
};

TEST(H264UnitsTest, SplitsStreamsIntoTheirUnits) {
  // In the all-zero case the scan finds codes at offsets 0, 3 and 8. The first unit is empty, the
  // second is the two zeros at 6 and 7, which are trimmed away, so only 41 9a comes out.
  const std::vector<SplitCase> cases = {
      {"empty", {}, {}},
      {"no start code", {0x65, 0x88, 0x00, 0x01}, {}},
      {"three-byte code", {0, 0, 1, 0x65, 0x88}, {{0x65, 0x88}}},
      {"four-byte codes lose their leading zero",
       {0, 0, 0, 1, 0x67, 0xaa, 0, 0, 0, 1, 0x68, 0xbb, 0, 0, 1, 0x65, 0xcc},
       {{0x67, 0xaa}, {0x68, 0xbb}, {0x65, 0xcc}}},
      {"bytes before the first code are ignored", {0x12, 0x34, 0, 0, 1, 0x09, 0xf0}, {{0x09, 0xf0}}},
      {"empty and all-zero units are passed over",
       {0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1, 0x41, 0x9a},
       {{0x41, 0x9a}}},
      {"zeros at the very end stay with the last unit", {0, 0, 1, 0x65, 0x11, 0, 0}, {{0x65, 0x11, 0, 0}}},
      {"a code with nothing after it", {0, 0, 1, 0x41, 0x22, 0, 0, 1}, {{0x41, 0x22}}},
      {"zeros inside a unit stay", {0, 0, 1, 0x06, 0, 0, 3, 0, 0x80}, {{0x06, 0, 0, 3, 0, 0x80}}},
  };
  for (const SplitCase& c : cases) EXPECT_EQ(Units(c.stream), c.units) << c.name;
}

// `hasIdr` is about the whole stream, `leadingType` only about the unit at its very start, so the
// two can disagree.
struct TypeCase {
  std::string name;
  Bytes stream;
  bool hasIdr;
  int leadingType;
};

TEST(H264UnitsTest, FindsUnitTypes) {
  // The type is the low five bits: 0x65 and 0x25 both give 5, 0x67 gives 7.
  const std::vector<TypeCase> cases = {
      {"parameter sets then an IDR slice",
       {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65, 0x88}, true, 7},
      {"IDR with other nal_ref_idc bits", {0, 0, 1, 0x25, 0x88}, true, 5},
      {"non-IDR slice only", {0, 0, 0, 1, 0x41, 0x9a}, false, 1},
      {"IDR type byte outside any unit", {0x65, 0, 0, 1, 0x41}, false, -1},
      {"code at the end with no header byte", {0, 0, 0, 1, 0x41, 0, 0, 1}, false, 1},
      {"four-byte code alone", {0, 0, 0, 1}, false, -1},
      {"three-byte code alone", {0, 0, 1}, false, -1},
      {"no code at the head", {0, 0, 2, 0x65}, false, -1},
      {"empty", {}, false, -1},
  };
  for (const TypeCase& c : cases) {
    EXPECT_EQ(Platform::HasUnitOfType(c.stream.data(), c.stream.size(), 5), c.hasIdr) << c.name;
    EXPECT_EQ(Platform::LeadingUnitType(c.stream.data(), c.stream.size()), c.leadingType) << c.name;
  }
}

TEST(H264UnitsTest, LeadingStartCodeLength) {
  const Bytes four = {0, 0, 0, 1, 0x67};
  const Bytes three = {0, 0, 1, 0x67};
  const Bytes none = {0, 1, 0x67};
  EXPECT_EQ(Platform::LeadingStartCode(four.data(), four.size()), 4u);
  EXPECT_EQ(Platform::LeadingStartCode(three.data(), three.size()), 3u);
  EXPECT_EQ(Platform::LeadingStartCode(none.data(), none.size()), 0u);
  // With size 3 only 00 00 00 is visible, which matches neither code length.
  EXPECT_EQ(Platform::LeadingStartCode(four.data(), 3), 0u) << "cut before its last byte";
}

// FirstSlice tests the top bit after the header: set in 0x88, clear in 0x5a.
TEST(H264UnitsTest, SliceUnitsTellWhereAPictureStarts) {
  const uint8_t firstSlice[] = {0x65, 0x88};  // first_mb_in_slice 0
  const uint8_t laterSlice[] = {0x41, 0x5a};  // first_mb_in_slice > 0
  const uint8_t sps[] = {0x67, 0x80};
  const uint8_t headerOnly[] = {0x41};
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_TRUE((Platform::H264Unit{firstSlice, 2}.Vcl()));
  EXPECT_TRUE((Platform::H264Unit{firstSlice, 2}.FirstSlice()));
  EXPECT_FALSE((Platform::H264Unit{laterSlice, 2}.FirstSlice()));
  // Type 7 is outside 1 to 5. FirstSlice would be true for these bytes, so it means something only
  // once Vcl holds.
  EXPECT_FALSE((Platform::H264Unit{sps, 2}.Vcl()));
  // The size check comes first, so data[1] is not read past a lone header byte.
  EXPECT_FALSE((Platform::H264Unit{headerOnly, 1}.FirstSlice()));
}

}  // namespace
