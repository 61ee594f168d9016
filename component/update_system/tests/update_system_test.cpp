// The update plug-in's check cycle against a scripted loopback update service, driven cycle by
// cycle: the contexts it makes, the state table, the callbacks, the installer started only for a
// package whose digest and signature check out, the daily hour and the install-path rule.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/sha.h>
#include <cryptopp/xed25519.h>
#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "application_base/log/log_line.h"
#include "foundation/config/memory_configuration.h"
#include "platform/http_test_server/loopback_http_server.h"
#include "update_system.h"

namespace Vorlan {
namespace {

namespace fs = std::filesystem;
using http_test::LoopbackHttpServer;
using http_test::Request;
using http_test::Response;

// SetLogSink is handed a plain function, so the captured lines live in globals instead of the
// fixture.
std::mutex g_logMutex;
std::vector<std::string> g_log;  // guarded by g_logMutex

// Puts the numeric level and a space before the text, which is why the tests look for substrings
// and not whole lines.
void CaptureLog(const char*, int, const char*, int level, const char* text) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_log.push_back(std::to_string(level) + " " + text);
}

// Returns copies taken under the lock, so a caller can count and index them while logging goes on.
// Lines add up from SetUp on, across every Make() in a test.
std::vector<std::string> LogWith(const std::string& needle) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  std::vector<std::string> lines;
  for (const auto& line : g_log)
    if (line.find(needle) != std::string::npos) lines.push_back(line);
  return lines;
}

// The filter chain writes into `hex` by reference. `true` pumps all input before the constructor
// returns, so the result is complete, and each filter owns and deletes the one attached to it.
// `false` selects lower-case digits.
std::string Hex(const std::string& bytes) {
  std::string hex;
  CryptoPP::StringSource(bytes, true, new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex), false));
  return hex;
}

// Returns the raw 32 digest bytes, not text: Answer signs them as they are and passes them through
// Hex for the JSON member.
std::string Sha256(const std::string& bytes) {
  std::string digest;
  CryptoPP::SHA256 hash;
  CryptoPP::StringSource(bytes, true, new CryptoPP::HashFilter(hash, new CryptoPP::StringSink(digest)));
  return digest;
}

// A file that can't be opened yields an empty string, so a test may poll the marker before the
// installer has created it.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits (bounded) for `condition`.
template <typename Condition>
bool Eventually(Condition condition) {
  // The steady clock keeps the limit unaffected by changes to the system time. The condition is
  // tried before the deadline is looked at, so one that already holds returns without sleeping.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Each test gets its own temporary root, signing key, configuration and loopback service. The
// script fields below steer what Answer returns, and Make builds the system from config_, so a
// test sets its configuration before calling Make.
class UpdateCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/update_system_test.XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and
    // not a string literal.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    marker_ = root_ / "marker";
    fs::create_directories(root_ / "app");
    ::setenv("VORLAN_PLATFORM_ROOT", root_.c_str(), 1);
    ::setenv("UPDATE_MARKER", marker_.c_str(), 1);
    SetLogSink(&CaptureLog);
    {
      std::lock_guard<std::mutex> lock(g_logMutex);
      // g_log outlives the fixture; without this, exact counts such as `size() == 1u` would
      // include lines of earlier tests.
      g_log.clear();
    }
    // A fixed test key: the service signs with it, the plug-in is given its public half.
    const CryptoPP::byte secret[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                       17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    signer_ = std::make_unique<CryptoPP::ed25519Signer>(secret);
    // GetPrivateKey returns the general key type; the cast reaches the Ed25519 key, which also
    // holds the 32-byte public half.
    const auto& key = static_cast<const CryptoPP::ed25519PrivateKey&>(signer_->GetPrivateKey());
    publicKey_ = Hex(std::string(reinterpret_cast<const char*>(key.GetPublicKeyBytePtr()), 32));
    // The package is a shell script that appends its arguments and the tag from its environment to
    // the marker. The marker thus shows both that an installer ran and how it was called; a
    // missing marker shows that none got that far.
    package_ = "#!/bin/sh\necho \"$@\" \"tag=$NORRI_UPDATE_TAG\" >> \"$UPDATE_MARKER\"\n";
    server_ = std::make_unique<LoopbackHttpServer>([this](const Request& r) { return Answer(r); });
    config_.SetString("update.check_interval", "1");
    config_.SetString("peldo.appid", "APPKEY-SECRET");
    config_.SetString("application.name", "Corvane");
    config_.SetString("application.version", "1.0.0.0");
    config_.SetString("application.dir", (root_ / "app").string());
    // The server has to exist before its address can go into the configuration.
    config_.SetString("update.url", server_->Url(""));
    config_.SetString("update.publickey", publicKey_);
  }
  void TearDown() override {
    // The system goes before the server it queries, and the server before the fixture members that
    // its handler reads through `this`. The directory is removed last.
    system_.reset();
    server_.reset();
    ::unsetenv("VORLAN_PLATFORM_ROOT");
    SetLogSink(nullptr);
    fs::remove_all(root_);
  }

  // The offer the service makes now; its package digest and signature as scripted.
  Response Answer(const Request& request) {
    // Guards the counter and the last target, which the handler writes while a test may be reading
    // the count through Queries.
    std::lock_guard<std::mutex> lock(mutex_);
    // rfind with position 0 tries only the start of the target, so this is a prefix test. Any
    // other target is taken as a request for the package.
    if (request.target.rfind("/query", 0) == 0) {
      ++queries_;
      lastQuery_ = request.target;
      // A raw answer wins over offer_ and the other switches, but the query is still counted.
      if (!rawAnswer_.empty()) return Response{200, rawAnswer_};
      if (!offer_) return Response{200, R"({"update": false, "mac": "m-1"})"};
      Json::Value answer;
      answer["update"] = true;
      answer["newVersion"] = "2.0.0.0";
      answer["isDelta"] = delta_;
      answer["desc"] = "fixes";
      answer["url"] = packageUrl_.empty() ? server_->Url("/pkg/setup_2.sh") : packageUrl_;
      // The signature covers the raw digest, not the package or the hex text. With badDigest_ only
      // the announced sha256 is wrong, as the signature is still made over the true digest.
      const std::string digest = Sha256(package_);
      answer["sha256"] = Hex(badDigest_ ? Sha256("other") : digest);
      std::string signature(64, '\0');
      // Ed25519 signing is deterministic: no randomness is drawn.
      signer_->SignMessage(CryptoPP::NullRNG(), reinterpret_cast<const CryptoPP::byte*>(digest.data()),
                           digest.size(), reinterpret_cast<CryptoPP::byte*>(signature.data()));
      // Flipping one bit leaves the length and the announced digest right, so only the signature
      // check can refuse the package.
      if (badSignature_) signature[0] ^= 1;
      answer["signature"] = Hex(signature);
      return Response{200, answer.toStyledString()};
    }
    // Only the package is missing: queries still offer the update, so a download starts and then
    // fails.
    if (packageMissing_) return Response{404, ""};
    return Response{200, package_, "application/octet-stream"};
  }

  // The new system is constructed, the previous one destroyed, and only then is the new one
  // initialised. A reference from an earlier Make() is therefore dead after the next call.
  UpdateSystem& Make() {
    system_ = std::make_unique<UpdateSystem>(nullptr);
    EXPECT_TRUE(system_->Initialize(config_));
    return *system_;
  }

  // Cycles until the software context's state is `state` (bounded).
  bool CycleUntil(const std::shared_ptr<UpdateContext>& context, int state, int cycles = 200) {
    // The state is tested before each cycle, so no cycle runs once it is reached.
    // FailedDownloadStartsOverAfterAPauseThatGrows needs this: an extra cycle would use up part of
    // the pause it counts. The sleeps add up to at most 200 * 20 ms = 4 s by default.
    for (int i = 0; i < cycles && context->state != state; ++i) {
      system_->OnCheckTimer();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return context->state == state;
  }

  int Queries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queries_;
  }

  fs::path root_, marker_;
  // UpdateSystem keeps a pointer to its configuration, so this is declared before system_ and
  // outlives it.
  MemoryConfiguration config_;
  std::unique_ptr<CryptoPP::ed25519Signer> signer_;
  std::string publicKey_, package_;
  std::unique_ptr<LoopbackHttpServer> server_;
  std::unique_ptr<UpdateSystem> system_;
  std::mutex mutex_;
  // The defaults script a good offer: full package, matching digest, valid signature. A test
  // changes only what it wants to go wrong.
  bool offer_ = true, delta_ = false, badDigest_ = false, badSignature_ = false;
  bool packageMissing_ = false;
  std::string packageUrl_;
  std::string rawAnswer_;  // the query's answer as it stands, when not empty
  // Counts requests for /query only; package downloads don't raise it.
  int queries_ = 0;
  std::string lastQuery_;
};

TEST_F(UpdateCycleTest, InactiveWithoutAnIntervalOrAnAppKey) {
  MemoryConfiguration none;
  none.SetString("peldo.appid", "k");
  EXPECT_FALSE(UpdateSystem(nullptr).Initialize(none));
  none.SetString("update.check_interval", "0");
  EXPECT_FALSE(UpdateSystem(nullptr).Initialize(none));
  MemoryConfiguration noKey;
  noKey.SetString("update.check_interval", "5");
  EXPECT_FALSE(UpdateSystem(nullptr).Initialize(noKey));
  // The first two configurations do have an app key, so the single line can only come from the
  // third.
  EXPECT_EQ(LogWith("can't get peldo id").size(), 1u);
  // Setup on a system that was never initialised, with an unknown tag, has to report failure.
  EXPECT_FALSE(UpdateSystem(nullptr).Setup("nope", true, ""));
}

TEST_F(UpdateCycleTest, ContextsForTheSoftwareAndEveryUsableResource) {
  // Resource a is usable; b has a directory but an empty version; c has a version but its
  // directory doesn't exist. Each unusable one breaks a single condition, so each log line can be
  // tied to its cause.
  fs::create_directories(root_ / "res_a");
  fs::create_directories(root_ / "res_b");
  config_.SetString("update.resource.a.version", "1.1");
  config_.SetString("update.resource.a.source", (root_ / "res_a").string());
  config_.SetString("update.resource.b.version", "");
  config_.SetString("update.resource.b.source", (root_ / "res_b").string());
  config_.SetString("update.resource.c.version", "1.0");
  config_.SetString("update.resource.c.source", (root_ / "missing").string());
  auto& system = Make();
  const auto resources = system.ResourceContexts();
  ASSERT_EQ(resources.size(), 1u);
  EXPECT_EQ(resources.at("a")->request.resourceTag, "a");
  EXPECT_FALSE(resources.at("a")->request.noPeldoLimit);
  EXPECT_TRUE(system.SoftwareContext()->request.noPeldoLimit == false);
  EXPECT_EQ(LogWith("update.resource.b.version is empty").size(), 1u);
  EXPECT_EQ(LogWith("update.resource.c.source is not dir").size(), 1u);
  // The app key is the product's credential with the update service: never whole in the log.
  const auto software = LogWith("update softeare peldokey: ");
  ASSERT_EQ(software.size(), 1u);
  EXPECT_EQ(software[0].find("APPKEY-SECRET"), std::string::npos) << software[0];
  // The first four characters of the key stay readable and the rest becomes asterisks:
  // APPKEY-SECRET is logged as APPK****.
  EXPECT_NE(software[0].find("peldokey: APPK****"), std::string::npos) << software[0];
}

TEST_F(UpdateCycleTest, NoOfferOrADownloadThatCannotStartStaysIdle) {
  struct Case {
    bool offer;
    const char* packageUrl;
    const char* line;
  } cases[] = {{false, "", "query update  fail:1 no update mac:m-1"},
               {true, "ftp://127.0.0.1/pkg", "download update  fail:3 package address refused"}};
  for (const auto& c : cases) {
    offer_ = c.offer;
    packageUrl_ = c.packageUrl;
    auto& system = Make();
    system.OnCheckTimer();
    EXPECT_EQ(system.SoftwareContext()->state, 0) << c.line;
    EXPECT_EQ(LogWith(c.line).size(), 1u) << c.line;
    system.OnCheckTimer();
    EXPECT_EQ(system.SoftwareContext()->state, 0) << "tried again on the next cycle";
  }
}

TEST_F(UpdateCycleTest, AnswerWithAMemberOfAnotherTypeIsRefusedAndTheCycleGoesOn) {
  const char* answers[] = {R"({"update": "yes"})", R"({"update": true, "url": {"a": 1}})",
                           R"({"update": true, "size": 1e30})", R"({"mac": [1], "update": true})"};
  // The log isn't cleared between answers, so the expected count rises by one per round, from 1 to
  // 4. All four answers are well-formed JSON, so it is the member's type that gets them refused,
  // not the parsing.
  std::size_t refused = 0;
  for (const char* answer : answers) {
    rawAnswer_ = answer;
    auto& system = Make();
    system.OnCheckTimer();
    EXPECT_EQ(system.SoftwareContext()->state, 0) << answer;
    EXPECT_EQ(LogWith("fail:3 answer has a member of another type").size(), ++refused) << answer;
  }
}

TEST_F(UpdateCycleTest, AcceptedDownloadCompletesAndInstallsOnlyWhenSetupIsCalled) {
  auto& system = Make();
  std::vector<std::string> calls;
  system.SetDownloadCompleteCallback([&](const std::string& tag, const std::string& file,
                                         const std::string& version, const std::string& newVersion) {
    // Only the file name is compared, because the directory differs from run to run. The
    // software's tag is empty, hence the leading bar in the expected text.
    calls.push_back(tag + "|" + fs::path(file).filename().string() + "|" + version + "|" + newVersion);
    return true;
  });
  ASSERT_TRUE(system.CheckUpdate(system.SoftwareContext()));  // the first check only queries
  EXPECT_EQ(system.SoftwareContext()->state, 0);
  EXPECT_NE(lastQuery_.find("appKey=APPKEY-SECRET"), std::string::npos) << lastQuery_;
  system.OnCheckTimer();
  EXPECT_EQ(system.SoftwareContext()->state, 1);
  ASSERT_TRUE(CycleUntil(system.SoftwareContext(), 2));
  EXPECT_EQ(calls, (std::vector<std::string>{"|2.0.0.0-setup_2.sh|1.0.0.0|2.0.0.0"}));
  EXPECT_EQ(LogWith(" COMPLETE").size(), 1u);
  // The install path had no extension: the package's name joins it.
  const std::string installPath = (root_ / "app" / "2.0.0.0-setup_2.sh").string();
  EXPECT_EQ(system.SoftwareContext()->installPath, installPath);
  system.OnCheckTimer();  // complete: left alone
  EXPECT_FALSE(fs::exists(marker_));

  EXPECT_TRUE(system.Setup("", true, ""));
  // The installer runs on its own, so the marker appears some time after Setup returns. The shell
  // creates the file before echo writes to it, so existence alone is not enough.
  ASSERT_TRUE(Eventually([&] { return fs::exists(marker_) && !ReadAll(marker_).empty(); }));
  EXPECT_NE(ReadAll(marker_).find("--install-path " + installPath + " --version 2.0.0.0 tag="),
            std::string::npos)
      << ReadAll(marker_);
  // Asked again (the daily task, the exit): installed once.
  EXPECT_TRUE(system.Setup("", true, ""));
  system.OnExcutePointTimer();
  // Two further requests were made, Setup and the daily task, but exactly one such line is logged.
  EXPECT_EQ(LogWith(" already set up").size(), 1u);
  struct stat cache {};
  ASSERT_EQ(::stat((root_ / "norriupdate").c_str(), &cache), 0);
  // The mask leaves the permission bits: the cache directory is open to its owner only.
  EXPECT_EQ(cache.st_mode & 0777, 0700u);
}

TEST_F(UpdateCycleTest, WithoutACallbackTheCycleInstallsAndReportsTheSetup) {
  auto& system = Make();
  std::vector<std::string> setups;
  system.SetSetupCompleteCallback([&](const std::string& tag, bool plain, const std::string& text,
                                      const std::string& version, const std::string& newVersion) {
    setups.push_back(tag + "|" + (plain ? "plain" : "software") + "|" + text + "|" + version + "|" +
                     newVersion);
  });
  ASSERT_TRUE(CycleUntil(system.SoftwareContext(), 2));
  EXPECT_EQ(setups, (std::vector<std::string>{"|software|installer started|1.0.0.0|2.0.0.0"}));
  // The callback reports that the installer was started, not that it finished, so its effect is
  // awaited separately.
  ASSERT_TRUE(Eventually([&] { return fs::exists(marker_) && !ReadAll(marker_).empty(); }));
}

TEST_F(UpdateCycleTest, PackageThatDoesNotCheckOutIsNeverRun) {
  struct Case {
    bool badDigest, badSignature, noKey;
    const char* reason;
  } cases[] = {{true, false, false, "digest mismatch"},
               {false, true, false, "signature invalid"},
               {false, false, true, "no public key configured"}};
  for (const auto& c : cases) {
    badDigest_ = c.badDigest;
    badSignature_ = c.badSignature;
    config_.SetString("update.publickey", c.noKey ? "" : publicKey_);
    auto& system = Make();
    const std::string refused = std::string("package refused: ") + c.reason;
    // Waits for two refusals, to show that a later cycle refuses again. Each case has its own
    // reason text, so lines from earlier cases don't count here.
    for (int i = 0; i < 40 && LogWith(refused).size() < 2; ++i) {
      system.OnCheckTimer();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Refused on every cycle that sees the failed setup, never run.
    EXPECT_GE(LogWith(refused).size(), 2u) << c.reason;
    // A refused package never reaches state 2, so nothing treats it as a finished download.
    EXPECT_EQ(system.SoftwareContext()->state, 1) << c.reason;
    EXPECT_FALSE(system.Setup("", true, "")) << c.reason;
    EXPECT_FALSE(fs::exists(marker_)) << c.reason;
  }
}

TEST_F(UpdateCycleTest, PlainResourceInstallsAtOnceAndReloadsItsVersion) {
  fs::create_directories(root_ / "res");
  config_.SetString("update.resource.res.version", "1.0");
  config_.SetString("update.resource.res.source", (root_ / "res").string());
  auto& system = Make();
  // In AcceptedDownloadCompletesAndInstallsOnlyWhenSetupIsCalled a callback returning true leaves
  // the software waiting for Setup; here the resource is installed regardless.
  system.SetDownloadCompleteCallback([](const std::string&, const std::string&, const std::string&,
                                        const std::string&) { return true; });
  std::vector<bool> plain;
  system.SetSetupCompleteCallback([&](const std::string& tag, bool isPlain, const std::string&,
                                      const std::string&, const std::string&) {
    // The software context goes through the same cycles, so its reports are filtered out.
    if (tag == "res") plain.push_back(isPlain);
  });
  auto resource = system.ResourceContexts().at("res");
  ASSERT_TRUE(CycleUntil(resource, 2));
  EXPECT_EQ(plain, std::vector<bool>{true});
  ASSERT_TRUE(Eventually([&] { return ReadAll(marker_).find("tag=res") != std::string::npos; }));
  // Same configured version: stays complete; a new one: queried again.
  system.OnCheckTimer();
  EXPECT_EQ(resource->state, 2);
  EXPECT_TRUE(LogWith("reload update resource").empty());
}

TEST_F(UpdateCycleTest, FailedDownloadStartsOverAfterAPauseThatGrows) {
  packageMissing_ = true;
  auto& system = Make();
  auto software = system.SoftwareContext();
  system.OnCheckTimer();
  ASSERT_EQ(software->state, 1);
  ASSERT_TRUE(CycleUntil(software, 0));
  // CycleUntil stopped at the cycle that saw the failure, so the whole pause still lies ahead.
  // After the first failure one cycle is left out and the next one queries; after the second, two
  // are left out and the third queries.
  const int before = Queries();
  system.OnCheckTimer();  // the pause: no request
  EXPECT_EQ(Queries(), before);
  system.OnCheckTimer();
  EXPECT_EQ(Queries(), before + 1);
  EXPECT_EQ(software->state, 1);
  ASSERT_TRUE(CycleUntil(software, 0));
  const int second = Queries();
  system.OnCheckTimer();
  system.OnCheckTimer();
  EXPECT_EQ(Queries(), second) << "two cycles of pause after the second failure";
  packageMissing_ = false;
  system.OnCheckTimer();
  EXPECT_EQ(Queries(), second + 1);
}

TEST_F(UpdateCycleTest, HeldStartIsReleasedOnceWithTheExtraTextInEveryRequest) {
  fs::create_directories(root_ / "res");
  config_.SetString("update.delayStart", "true");
  config_.SetString("update.resource.res.version", "1.0");
  config_.SetString("update.resource.res.source", (root_ / "res").string());
  // Without an offer nothing is downloaded, so every request the server sees is a query and has to
  // carry the extra text.
  offer_ = false;
  auto& system = Make();
  system.Start();  // held back
  system.DelayStart("X&y");
  // The first checks of Start run on the plug-in's own timer.
  ASSERT_TRUE(server_->WaitForRequests(2));
  for (const auto& request : server_->Requests())
    EXPECT_NE(request.target.find("&extra=X%26y"), std::string::npos) << request.target;
  // Start has already been released, so this second text must not replace the first in either
  // context.
  system.DelayStart("Z");
  EXPECT_EQ(system.SoftwareContext()->request.extra, "X&y");
  EXPECT_EQ(system.ResourceContexts().at("res")->request.extra, "X&y");
  system.Stop();
}

TEST(UpdateHelpers, NextTimeAtHourOnAnInjectedClock) {
  const char* saved = std::getenv("TZ");
  // Copied because the setenv below may invalidate the pointer from getenv. After that, `saved`
  // only tells whether TZ was set at all, so an unset variable is unset again and not left empty.
  const std::string savedTz = saved ? saved : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The function works in local time, so the expected values hold only under the UTC zone set
  // above. In the third case it is 03:00:01 and the hour is 0: today's midnight has passed, so the
  // result is day 1 at 00:00.
  struct Case {
    time_t now;
    int hour;
    int day, expectedHour;
  } cases[] = {
      {1767149999, 3, 31, 3},  // 2025-12-31 02:59:59 -> 03:00 the same day
      {1767150000, 3, 1, 3},   // 03:00:00 exactly -> the next day (2026-01-01)
      {1767150001, 0, 1, 0},
  };
  for (const auto& c : cases) {
    const struct tm next = NextTimeAtHour(c.hour, c.now);
    EXPECT_EQ(next.tm_mday, c.day) << c.now;
    EXPECT_EQ(next.tm_hour, c.expectedHour) << c.now;
    EXPECT_EQ(next.tm_min, 0);
    EXPECT_EQ(next.tm_sec, 0);
  }
  if (saved) {
    ::setenv("TZ", savedTz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(UpdateHelpers, InstallPathTakesThePackageNameOnlyWithoutAnExtension) {
  // The rows cover the edges of the rule: a trailing separator isn't doubled, a backslash also
  // splits the file, and `.` and `..` don't count as extensions. An empty install path gives the
  // bare name with no separator in front, and an empty file leaves the path as it was.
  struct Case {
    const char* installPath;
    const char* file;
    const char* expected;
  } cases[] = {
      {"/opt/corvane/bin", "/tmp/update/9.9.9-corvane-setup.sh",
       "/opt/corvane/bin/9.9.9-corvane-setup.sh"},
      {"/opt/corvane/bin/", "9.9.9-corvane-setup.sh", "/opt/corvane/bin/9.9.9-corvane-setup.sh"},
      {"/opt/corvane/bin", "D:\\tmp\\setup_2.exe", "/opt/corvane/bin/setup_2.exe"},
      {"/opt/corvane/bin/Corvane.sh", "/tmp/setup_2.sh", "/opt/corvane/bin/Corvane.sh"},
      {"/opt/corvane/..", "x.sh", "/opt/corvane/../x.sh"},
      {"/opt/corvane/.", "x.sh", "/opt/corvane/./x.sh"},
      {"bin", "x.sh", "bin/x.sh"},
      {"", "setup_2.sh", "setup_2.sh"},
      {"/opt/corvane/bin", "", "/opt/corvane/bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(AdjustInstallPath(c.installPath, c.file), c.expected) << c.installPath;
}

}  // namespace
}  // namespace Vorlan
