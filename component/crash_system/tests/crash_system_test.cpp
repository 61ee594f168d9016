// The crash plug-in's pieces: digests and text helpers, the setting key and service instance,
// the dump type read from a setting (against a loopback remote-setting service), and the
// CrashInfo record's fields.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "crash_info.h"
#include "digest.h"
#include "platform/http_test_server/loopback_http_server.h"
#include "remote_setting.h"

namespace Vorlan {
namespace {

using http_test::LoopbackHttpServer;
using http_test::Request;
using http_test::Response;

// HexDigest closes the digest: an Update after it must not change the result, and Restart opens it
// again for new input.
TEST(Md5Digest, KnownDigestsAndAFinalDigestThatStays) {
  EXPECT_EQ(Md5Digest("").HexDigest(false), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Digest("abc").HexDigest(false), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Md5Digest("abc").HexDigest(true), "900150983CD24FB0D6963F7D28E17F72");
  Md5Digest digest("abc");
  const std::string first = digest.HexDigest(false);
  digest.Update(std::string("more"));
  EXPECT_EQ(digest.HexDigest(false), first);
  digest.Restart();
  // 3000 bytes are two full blocks of 1024 and a rest of 952, so a reader that dropped the short
  // last read would give another digest than the string hashed in one piece below.
  std::istringstream stream(std::string(3000, 'x'));  // several 1024-byte blocks
  digest.Update(stream);
  Md5Digest whole(std::string(3000, 'x'));
  EXPECT_EQ(digest.HexDigest(false), whole.HexDigest(false));
}

// The two parts are joined without a separator, MAC address first. Swapping them gives another
// digest, so a change of order would give a device a new id.
TEST(Md5Digest, DeviceIdIsTheDigestOfMacThenAppId) {
  const std::string mac = "AA:BB:CC:DD:EE:FF", appId = "app";
  EXPECT_EQ(Md5Digest(mac + appId).HexDigest(false), Md5Digest("AA:BB:CC:DD:EE:FFapp").HexDigest(false));
  EXPECT_NE(Md5Digest(appId + mac).HexDigest(false), Md5Digest(mac + appId).HexDigest(false));
}

TEST(TextHelpers, ReplaceAllAndKeys) {
  EXPECT_EQ(ReplaceAll("1.2..3", ".", "_"), "1_2__3");
  // Matches are taken from left to right without overlap, and the replacement is not searched
  // again: the first two letters become "b" and the third stays.
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(ReplaceAll("none", ".", "_"), "none");
  // The application name is put in upper case and the dots of the address become underscores,
  // while an underscore already in the name stays.
  EXPECT_EQ(RemoteSettingKey("Demo_App", "10.0.0.1"), "VORLAN_DEMO_APP_10_0_0_1");
  EXPECT_EQ(RemoteSettingKey("demo", "1.2.3.4"), "VORLAN_DEMO_1_2_3_4");
  const uint8_t bytes[] = {0x00, 0xAB, 0x7F};
  EXPECT_EQ(HexEncode(bytes, 3, false), "00ab7f");
  EXPECT_EQ(HexEncode(bytes, 0, true), "");
}

// The mode is searched for a substring, not compared whole, and "dev" wins over "test": "devtest"
// holds both and gives 0. A mode with neither, the empty one included, gives 2.
TEST(RemoteSetting, HostIndexFromTheRunMode) {
  struct Case {
    const char* runMode;
    int index;
  } cases[] = {{"devtest", 0}, {"mydevbox", 0}, {"xtest", 1}, {"test", 1}, {"", 2}, {"prod", 2}};
  for (const auto& c : cases) EXPECT_EQ(GetRemoteHostIndex(c.runMode), c.index) << c.runMode;
  // A host passed in is used in the URL as it stands, port included, which lets the fetch test
  // below point at its loopback server.
  EXPECT_EQ(RemoteSettingUrl(2, "127.0.0.1:9"), "http://127.0.0.1:9/tavro-iot-app-admin/v1/setting/key/");
}

// ReadDumpType has three ways to end: true with the type set, false when there is no usable entry,
// and an exception for a value that is present but malformed or outside 32 bits. A boolean counts
// as no entry and is not turned into 1.
TEST(RemoteSetting, DumpTypeFromTheSetting) {
  enum Outcome { kSet, kNothing, kError };
  struct Case {
    const char* setting;
    Outcome outcome;
    uint32_t type;
  } cases[] = {
      {R"({"dump_type": 2})", kSet, 2},
      {R"({"dump_type": "2"})", kSet, 2},
      {R"({"dump_type": " 4x"})", kSet, 4},  // stoul stops at the first non-digit
      {R"({"dump_type": 4294967295})", kSet, 4294967295u},
      {R"({"dump_type": "4294967295"})", kSet, 4294967295u},
      {R"({"dump_type": "abc"})", kError, 0},
      {R"({"dump_type": "4294967296"})", kError, 0},  // stoul is 64-bit here
      {R"({"dump_type": "-1"})", kError, 0},
      {R"({"dump_type": 4294967296})", kError, 0},
      {R"({"dump_type": -1})", kError, 0},
      {R"({"dump_type": true})", kNothing, 0},
      {R"({"other": 1})", kNothing, 0},
      {"null", kNothing, 0},
      {"[1]", kError, 0},  // neither an object nor null
  };
  for (const auto& c : cases) {
    Json::Value setting;
    std::istringstream in(c.setting);
    // Every text in the table is valid JSON, so a stop here points at the table and not at
    // ReadDumpType.
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &setting, nullptr));
    uint32_t type = 0;
    Outcome outcome = kNothing;
    try {
      outcome = ReadDumpType(setting, type) ? kSet : kNothing;
    } catch (const std::exception&) {
      outcome = kError;
    }
    EXPECT_EQ(outcome, c.outcome) << c.setting;
    // The type is compared only after a success; what the other two outcomes leave in it is not
    // part of the contract tested here.
    if (c.outcome == kSet) {
      EXPECT_EQ(type, c.type) << c.setting;
    }
  }
}

// One refused bit is enough to refuse the whole type: 0x6 is the allowed 0x4 together with the
// refused 0x2. 0x1004 shows that allowed bits may be combined.
TEST(RemoteSetting, OnlyTypesWithoutMemoryContentsComeFromTheNetwork) {
  struct Case {
    uint32_t type;
    bool allowed;
  } cases[] = {{0x0, true},   {0x4, true},   {0x1004, true}, {0x2, false},
               {0x200, false}, {0x1, false}, {0x6, false},   {0xFFFFFFFFu, false}};
  for (const auto& c : cases) EXPECT_EQ(IsRemoteDumpTypeAllowed(c.type), c.allowed) << c.type;
}

// The setting is JSON inside a JSON string, so it is parsed twice. A bad status, an unreadable
// body or missing or unreadable data gives a null setting; data that is an object instead of a
// string throws.
TEST(RemoteSetting, FetchFromTheServiceAndItsFailures) {
  struct Case {
    int status;
    const char* body;
    const char* expected;  // the setting as styled text, "error" when the fetch throws
  } cases[] = {
      {200, R"({"data": "{\"dump_type\": 2}"})", "{\"dump_type\":2}"},
      {200, R"({"data": "not json"})", "null"},
      {200, R"({"data": ""})", "null"},
      {200, R"({"nodata": 1})", "null"},
      {500, R"({"data": "{\"dump_type\": 2}"})", "null"},
      {200, "not json", "null"},
      {200, R"({"data": {"dump_type": 2}})", "error"},
  };
  for (const auto& c : cases) {
    // Each case gets its own server, so the request list checked below starts empty and the
    // handler can refer to the loop's case.
    LoopbackHttpServer server([&](const Request&) { return Response{c.status, c.body}; });
    const std::string host = "127.0.0.1:" + std::to_string(server.Port());
    std::string got;
    try {
      Json::StreamWriterBuilder writer;
      // Without indentation the writer puts no line breaks or spaces between the tokens, so the
      // result can be compared as plain text.
      writer["indentation"] = "";
      got = Json::writeString(writer, *FetchRemoteSetting("VORLAN_DEMO_1_2_3_4", 2, host));
    } catch (const std::exception&) {
      got = "error";
    }
    EXPECT_EQ(got, c.expected) << c.body;
    // Exactly one request also means that a failed answer is not retried. The check has to stop
    // the test, because the first request is read next.
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].target,
              "/tavro-iot-app-admin/v1/setting/key/VORLAN_DEMO_1_2_3_4");
  }
}

TEST(CrashInfoRecord, FieldsAreCutToFitAndTheAppendFileIsAllOrNothing) {
  const std::string longId(100, 'a');
  // 40 characters outside the basic plane: two units each, 63 units leave room for 31.
  std::string astral;
  // Each of these is four bytes in UTF-8 and a surrogate pair in UTF-16.
  for (int i = 0; i < 40; ++i) astral += "\xF0\x9F\x98\x80";
  const CrashInfo info = MakeCrashInfo(longId, astral, "0123", std::string(259, 'f'));
  // The field has 64 units, the last kept for the terminator, so 63 of the 100 letters remain.
  EXPECT_EQ(std::u16string(info.appId), std::u16string(63, u'a'));
  EXPECT_EQ(info.appId[63], 0);
  // 31 whole pairs make 62 units. The 63rd stays unused, since filling it would leave half a pair
  // at the end.
  EXPECT_EQ(std::u16string(info.appVersion).size(), 62u);
  EXPECT_EQ(std::u16string(info.deviceId), u"0123");
  EXPECT_EQ(std::u16string(info.appendFile).size(), 259u);
  // 259 units still fit, 260 do not. A shortened path would name a different file, so the field is
  // left empty instead of cut.
  EXPECT_EQ(std::u16string(MakeCrashInfo("a", "b", "c", std::string(260, 'f')).appendFile), u"");
  for (uint8_t byte : info.reserved) EXPECT_EQ(byte, 0);
}

}  // namespace
}  // namespace Vorlan
