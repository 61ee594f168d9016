// RPC discovery: self-registration and discovery of a peer process that publishes itself in the
// registry store. The peer is a real process whose image is named "peer.exe".
#include "application/subsystem/rpc_discover_system.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <tuple>
#include <vector>

#include "foundation/config/memory_configuration.h"
#include "foundation/system/process.h"
#include "foundation/system/win_registry.h"
#include "platform/os/registry.h"

namespace fs = std::filesystem;

namespace Vorlan {
namespace {

using Call = std::tuple<std::string, unsigned short, Rpc::Protocol>;

// One registry value to write. isText picks the field that counts: text when true, number when
// false; the other one is ignored.
struct Value {
  const wchar_t* name;
  bool isText;
  uint32_t number;
  std::wstring text;
};

// Each test gets its own temporary platform root, so its registry store starts empty. The root
// must be set before Initialize, because Initialize already writes the self-registration there.
class RpcDiscoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/rpc_discover_test.XXXXXX";
    root_ = ::mkdtemp(pattern);
    ::setenv("VORLAN_PLATFORM_ROOT", root_.c_str(), 1);
    // A copy of sleep under the new name gives a process that stays idle for 600 seconds and whose
    // image is "peer.exe".
    fs::copy_file("/bin/sleep", fs::path(root_) / "peer.exe");
    peer_ = StartPeer();
    ASSERT_TRUE(system_.Initialize(config_));
  }
  // The system is shut down while the peer and the store still exist. The folder goes last, since
  // it holds both the store and the peer's image.
  void TearDown() override {
    system_.Stop();
    system_.Uninitialize();
    StopPeer(peer_);
    fs::remove_all(root_);
  }

  // Starts a peer and returns its pid, after waiting up to 400 * 5 ms = 2 s for the new image to
  // show. Callers can then publish the pid at once.
  pid_t StartPeer() {
    pid_t pid = ::fork();
    if (pid == 0) {
      const std::string program = root_ + "/peer.exe";
      ::execl(program.c_str(), program.c_str(), "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The image name is known once exec has happened.
    for (int i = 0; i < 400; ++i) {
      // Finding the pid is not enough: between fork and exec the child still runs the test's own
      // image, so the name has to be compared too.
      auto process = Process::Find(pid);
      if (process && process->GetName() == "peer.exe") break;
      ::usleep(5000);
    }
    return pid;
  }
  // The wait reaps the killed child. On return its pid no longer belongs to a process, not even a
  // zombie one.
  static void StopPeer(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  // Replaces the publication of `name` under `root` with `values`.
  static void Publish(uintptr_t root, const std::string& name, const std::vector<Value>& values) {
    using namespace Platform;
    const std::wstring subKey = L"Software\\Vorlan\\Rpc\\" + std::wstring(name.begin(), name.end());
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(PredefinedKey(root), subKey.c_str(), 0, nullptr, 0, kKeyWrite,
                              nullptr, &key, nullptr),
              0);
    // The key may exist from an earlier call, and a value that the new list leaves out would
    // otherwise survive. An old port, for instance, would complete a publication meant to have
    // none.
    for (const wchar_t* old : {L"pid", L"port", L"exe", L"protocol"}) RegDeleteValueW(key, old);
    for (const auto& v : values) {
      if (v.isText) {
        // The size counts bytes and includes the terminating null: "http" is written as (4 + 1) *
        // sizeof(wchar_t) bytes.
        RegSetValueExW(key, v.name, 0, kRegSz, reinterpret_cast<const uint8_t*>(v.text.c_str()),
                       static_cast<uint32_t>((v.text.size() + 1) * sizeof(wchar_t)));
      } else {
        RegSetValueExW(key, v.name, 0, kRegDword, reinterpret_cast<const uint8_t*>(&v.number),
                       sizeof v.number);
      }
    }
    RegCloseKey(key);
  }
  // Publishes the current peer_, so it must run after StartPeer. An empty exe or protocol leaves
  // that value out instead of writing an empty text, and port is 32 bits wide so that out-of-range
  // numbers can be stored.
  void PublishPeer(uintptr_t root, uint32_t port, const std::wstring& exe = L"peer",
                   const std::wstring& protocol = L"http") {
    std::vector<Value> values{{L"pid", false, static_cast<uint32_t>(peer_), L""},
                              {L"port", false, port, L""}};
    if (!exe.empty()) values.push_back({L"exe", true, 0, exe});
    if (!protocol.empty()) values.push_back({L"protocol", true, 0, protocol});
    Publish(root, "peer", values);
  }

  // Registers a callback that appends to `calls` and returns the registration id. The vector is
  // held by reference, so it must outlive every poll that can still reach this callback.
  uint32_t Watch(std::vector<Call>& calls) {
    return system_.Discover("peer", Rpc::DiscoverCallback([&calls](const std::string& name,
                                                                   unsigned short port,
                                                                   Rpc::Protocol protocol) {
                              calls.emplace_back(name, port, protocol);
                            }));
  }
  // Another Discover runs a poll over every watched name at once.
  void Poll() {
    system_.Discover("nobody", Rpc::ShortDiscoverCallback([](const std::string&, unsigned short) {}));
  }

  std::string root_;
  pid_t peer_ = -1;
  MemoryConfiguration config_;
  // Declared after config_, so it is destroyed before the configuration it was initialized with.
  RpcDiscoverSystem system_;
};

TEST(RpcProtocol, TextsMapWholeAndWithoutRegardToCase) {
  // "HTTP " with its trailing space and the shortened "HTT" both give unknown, so the text is
  // neither trimmed nor matched by prefix.
  struct Case {
    const char* text;
    Rpc::Protocol protocol;
  } cases[] = {{"http", Rpc::kProtocolHttp},         {"HTTPS", Rpc::kProtocolHttps},
               {"vorlan_rpc", Rpc::kProtocolVorlanRpc}, {"Custom", Rpc::kProtocolCustom},
               {"HTTP ", Rpc::kProtocolUnknown},     {"", Rpc::kProtocolUnknown},
               {"HTT", Rpc::kProtocolUnknown}};
  for (const auto& c : cases) EXPECT_EQ(Rpc::ProtocolFromText(c.text), c.protocol) << c.text;
}

// SetUp's Initialize has already done the registration, so the test only reads it back. The system
// runs inside the test process, which makes this process the registered one: its name is the
// value's name, its path the data.
TEST_F(RpcDiscoverTest, InitializeRegistersTheExecutableInBothHives) {
  Process self;
  for (const char* root : {"HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE"}) {
    WinRegistry key(std::string(root) + "\\Software\\Vorlan\\Rpc\\");
    EXPECT_EQ(key.GetString(self.GetName()), self.GetPath()) << root;
  }
}

// A hive that cannot be written (a file stands where its folder belongs) ends the registration
// quietly: the user's hive is written first, and the machine's only after it.
TEST(RpcRegistration, AFailedWriteEndsTheRegistrationQuietly) {
  struct Case {
    const char* blocked;  // below the store's registry folder
    bool userEntry;
    // The current user's hive is stored below HKEY_USERS, so the second case blocks the write that
    // goes through HKEY_CURRENT_USER.
    bool machineEntry;
  } cases[] = {{"HKEY_LOCAL_MACHINE", true, false}, {"HKEY_USERS", false, false}};
  for (const auto& c : cases) {
    char pattern[] = "/tmp/rpc_registration_test.XXXXXX";
    const std::string root = ::mkdtemp(pattern);
    ::setenv("VORLAN_PLATFORM_ROOT", root.c_str(), 1);
    fs::create_directories(fs::path(root) / "registry");
    // A plain file in the folder's place makes the write fail even for root, which permission bits
    // would not stop.
    std::ofstream(fs::path(root) / "registry" / c.blocked) << "x";
    MemoryConfiguration config;
    RpcDiscoverSystem system;
    // A failed registration does not make Initialize fail.
    EXPECT_TRUE(system.Initialize(config)) << c.blocked;
    system.Uninitialize();
    const std::string name = Process().GetName();
    EXPECT_EQ(WinRegistry("HKEY_CURRENT_USER\\Software\\Vorlan\\Rpc\\").HasValue(name),
              c.userEntry)
        << c.blocked;
    // With the user's hive blocked, the machine's is not even tried.
    fs::remove(fs::path(root) / "registry" / c.blocked);
    EXPECT_EQ(WinRegistry("HKEY_LOCAL_MACHINE\\Software\\Vorlan\\Rpc\\").HasValue(name),
              c.machineEntry)
        << c.blocked;
    fs::remove_all(root);
  }
}

TEST_F(RpcDiscoverTest, AnnouncesEachNewPublicationOncePerCallback) {
  // Published before anyone watches, so the first callback must already run inside Discover.
  PublishPeer(Platform::kHkeyLocalMachine, 8080);
  std::vector<Call> first, second;
  EXPECT_NE(Watch(first), 0u);
  EXPECT_EQ(first, (std::vector<Call>{{"peer", 8080, Rpc::kProtocolHttp}})) << "inside Discover";
  Poll();
  EXPECT_EQ(first.size(), 1u) << "nothing changed";

  Watch(second);
  EXPECT_EQ(second.size(), 1u);
  EXPECT_EQ(first.size(), 1u) << "only the new callback is told";

  // Pid and port stay the same and only the protocol differs, which must not trigger an
  // announcement.
  PublishPeer(Platform::kHkeyLocalMachine, 8080, L"peer", L"HTTPS");
  Poll();
  EXPECT_EQ(first.size(), 1u) << "a protocol change alone is no change";

  // The port moves from 8080 to 9090, and now both callbacks are told: first goes from 1 call to
  // 2, and so does second.
  PublishPeer(Platform::kHkeyLocalMachine, 9090);
  Poll();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(std::get<1>(first.back()), 9090);
  EXPECT_EQ(second.size(), 2u);
}

TEST_F(RpcDiscoverTest, APortBeyondSixteenBitsIsNotAPublication) {
  // 73616 - 65536 = 8080, so a plain cast to unsigned short would announce a port that nobody
  // published.
  PublishPeer(Platform::kHkeyLocalMachine, 73616);  // would truncate to 8080
  std::vector<Call> calls;
  Watch(calls);
  EXPECT_TRUE(calls.empty());
}

TEST_F(RpcDiscoverTest, InvalidPublicationsAreIgnored) {
  struct Case {
    const char* what;
    std::vector<Value> values;
  } cases[] = {
      {"no port", {{L"pid", false, 0, L""}}},
      {"exe in capitals never matches", {{L"pid", false, 0, L""}, {L"port", false, 1, L""},
                                         {L"exe", true, 0, L"PEER.EXE"}}},
      {"other image", {{L"pid", false, 0, L""}, {L"port", false, 1, L""},
                       {L"exe", true, 0, L"other"}}},
      {"port as text", {{L"pid", false, 0, L""}, {L"port", true, 0, L"8080"}}},
  };
  for (auto& c : cases) {
    // The peer's pid is known only at run time and replaces the 0 in the table, so pid must stay
    // the first value of each case. With a live pid in place, only the defect named in `what` can
    // cause the silence.
    c.values[0].number = static_cast<uint32_t>(peer_);
    Publish(Platform::kHkeyLocalMachine, "peer", c.values);
    std::vector<Call> calls;
    Watch(calls);
    EXPECT_TRUE(calls.empty()) << c.what;
    // The callback refers to this round's vector, so the system is stopped before the vector goes
    // out of scope.
    system_.Stop();
  }
}

TEST_F(RpcDiscoverTest, TheUserPublicationStandsInForAnInvalidMachineOne) {
  // The session user whose hive is read: this process's own account.
  fs::create_directories(fs::path(root_) / "sessions");
  std::ofstream(fs::path(root_) / "sessions" / "1")
      << "UID=" << ::geteuid() << "\nACTIVE=1\nSTATE=active\n";
  // Has a pid but no port, so the machine entry is present without being a valid publication.
  Publish(Platform::kHkeyLocalMachine, "peer", {{L"pid", false, 1, L""}});
  // Leaves out exe and protocol. The entry still counts, and the missing protocol is reported as
  // kProtocolUnknown.
  PublishPeer(Platform::kHkeyCurrentUser, 7000, L"", L"");
  std::vector<Call> calls;
  Watch(calls);
  EXPECT_EQ(calls, (std::vector<Call>{{"peer", 7000, Rpc::kProtocolUnknown}}));
}

TEST_F(RpcDiscoverTest, APeerThatEndsIsSilentAndIsAnnouncedAgainWhenItComesBack) {
  PublishPeer(Platform::kHkeyLocalMachine, 8080);
  std::vector<Call> calls;
  Watch(calls);
  ASSERT_EQ(calls.size(), 1u);
  // Only the process ends; its values stay in the registry. The silence of the next poll therefore
  // comes from the dead pid, not from a missing entry.
  StopPeer(peer_);
  Poll();
  EXPECT_EQ(calls.size(), 1u);
  // Stored in peer_ so that the publication below carries the new pid and TearDown ends this
  // process. The port is 8080 again, yet the peer is announced a second time.
  peer_ = StartPeer();
  PublishPeer(Platform::kHkeyLocalMachine, 8080);
  Poll();
  EXPECT_EQ(calls.size(), 2u);
}

// The system is never initialized here. Discover answers with id 0 and CancelDiscover must simply
// return.
TEST(RpcDiscoverSystemLife, RequestsOutsideItsLifeAreRefused) {
  RpcDiscoverSystem system;
  bool called = false;
  EXPECT_EQ(system.Discover("peer", [&](const std::string&, unsigned short) { called = true; }), 0u);
  system.CancelDiscover(1);
  EXPECT_FALSE(called);
}

TEST_F(RpcDiscoverTest, RegistrationIds) {
  // An empty callback is refused with id 0 even while the system is running.
  EXPECT_EQ(system_.Discover("peer", Rpc::DiscoverCallback()), 0u);
  std::vector<Call> calls;
  const uint32_t a = Watch(calls), b = Watch(calls);
  // Ids are counted for the whole process and earlier tests may have used some, so only the lower
  // bound is fixed.
  EXPECT_GE(a, 2u) << "the first id of a process is 2";
  EXPECT_EQ(b, a + 1);
  // An id that was never handed out is ignored.
  system_.CancelDiscover(12345);
  system_.CancelDiscover(a);
  system_.CancelDiscover(b);
  // Gives the poll something to announce; without it, the empty list would not show that both
  // cancels worked.
  PublishPeer(Platform::kHkeyLocalMachine, 8080);
  Poll();
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace Vorlan
