// Whole front-end frames through the real path: the WebSocket controller's receive (log line,
// masking, inbox), the web front-end controller (parse, dispatch, every request handler), the
// RTMP and RTP output services and the still-picture source (the live theme drawn on a small
// poster) on the real runtime and bus. Stand-ins take the place of the devices (the device
// lists) and of the servers (the liveness check and the publishers), so nothing leaves the
// process. The input is up to 16 text frames separated by NUL bytes, all from
// one "/signal" connection. Checked: the masked log text keeps the frame's length and bytes
// outside live ids; everything sent back is a JSON object with the five envelope members; a
// version request sent after the frames is answered, so no frame stalls or loses the connection.
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QtGui/QGuiApplication>
#include <json/reader.h>

#include "application/application/application.h"
#include "foundation/config/layered_configuration.h"
#include "bus/topics.h"
#include "controller/web_frontend_controller.h"
#include "controller/websocket_server_controller.h"
#include "foundation/fuzz/fuzz_check.h"
#include "log_mask.h"
#include "service/capture/fake_camera_service.h"
#include "service/output/rtmp_output_service.h"
#include "service/output/rtp_output_service.h"

namespace {

constexpr std::size_t kMaxFrames = 16;
constexpr uint64_t kConnectionId = 7;

// One front end's connection: keeps what the program sends and wakes who waits for a reply.
class FakeConnection : public Vorlan::Http::WebsocketConnection {
 public:
  Vorlan::Http::HeaderMap GetRequestHeaders() const override { return {}; }
  void SetResponseHeader(const std::string&, const std::string&) override {}
  void SendText(const std::string& text) override {
    Json::Value envelope;
    FUZZ_CHECK(Json::Reader().parse(text, envelope, false));
    FUZZ_CHECK(envelope.isObject());
    for (const char* member : {"type", "code", "message", "data", "timestamp"})
      FUZZ_CHECK(envelope.isMember(member));
    FUZZ_CHECK(envelope["type"].isInt() && envelope["code"].isInt());
    FUZZ_CHECK(envelope["message"].isString() && envelope["timestamp"].isIntegral());
    std::lock_guard<std::mutex> lock(mutex_);
    if (envelope["type"].asInt() == 1 && envelope["data"].isObject() &&
        envelope["data"]["fence"].isUInt64())
      fence_ = envelope["data"]["fence"].asUInt64();
    answered_.notify_all();
  }
  void SendBinary(const void*, std::size_t) override {}
  uint64_t GetId() const override { return kConnectionId; }
  // 16 frames stay well within a connection's bounds: none may close it.
  void Close(uint16_t, const std::string&) override {
    const bool closedByAFrame = true;
    FUZZ_CHECK(!closedByAFrame);
  }

  bool AwaitFence(uint64_t fence) {
    std::unique_lock<std::mutex> lock(mutex_);
    return answered_.wait_for(lock, std::chrono::seconds(8), [&] { return fence_ >= fence; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable answered_;
  uint64_t fence_ = 0;  // guarded by mutex_
};

// A publisher that a server would be behind; it takes every live at once.
class StandInPublisher : public AbstractPublisher {
 public:
  void Init() override {}
  bool Start() override {
    NotifyConnected();
    return true;
  }
  void Stop() override {}
  void EnableOnlyAudioMode() override {}
  void SetAudioParameter(int, int, int, int) override {}
  void SetVideoParameter(int, int, int, int) override {}
  void SetH264Data(std::shared_ptr<StreamData>) override {}
  void SetAacData(std::shared_ptr<StreamData>) override {}
  bool IsServerOnline() override { return true; }
};

struct Path {
  std::shared_ptr<WebsocketServerController> transport;
  std::shared_ptr<FakeConnection> connection;
  uint64_t fences = 0;
};

void SubscribeDeviceStandIns() {
  Bus::Subscribe(CMD_GET_MIC_LIST, [](const std::shared_ptr<AudioCap>& list, std::nullptr_t) {
    if (list) list->push_back({L"testmic", L"Test Microphone"});
  });
  Bus::Subscribe(CMD_GET_CAMERA_LIST, [](const std::shared_ptr<VideoCap>& list, std::nullptr_t) {
    if (list) list->push_back({L"synthetic:0", L"Synthetic Camera", true, true, true});
  });
}

Path& Program() {
  static Path* path = [] {
    char pattern[] = "/tmp/corvane-fuzz-XXXXXX";
    const char* folder = mkdtemp(pattern);
    FUZZ_CHECK(folder != nullptr);
    static std::string root = folder;  // its data, log and platform stores go with the run
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(root, ignored);
    });
    const std::string data = std::string(folder) + "/data";
    for (const char* name : {"HOME", "APPDATA", "PROGRAMDATA", "XDG_CONFIG_HOME"})
      setenv(name, data.c_str(), 1);
    setenv("VORLAN_PLATFORM_ROOT", (std::string(folder) + "/platform").c_str(), 1);
    std::filesystem::create_directories(data);
    auto* application = new Vorlan::Application();  // lives as long as the process
    application->Init();
    application->Start();
    // The poster is drawn with Qt, small so that a theme costs little.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "frontend_path_fuzz";
    static char* argv[] = {name, nullptr};
    new QGuiApplication(argc, argv);
    auto& config = *application->GetConfig();
    config.SetString("application.dir", CORVANE_RESOURCES_DIR);
    config.SetInt("poster.w", 160);
    config.SetInt("poster.h", 90);
    std::make_shared<FakeCameraService>()->Init();

    auto rtmp = std::make_shared<RtmpOutputService>();
    rtmp->SetServerCheck([](const std::vector<std::string>& ips, unsigned short, std::string& ip) {
      if (ips.empty()) return false;
      ip = ips.front();
      return true;
    });
    rtmp->SetPublisherFactory([](const RtmpServerEntry& entry) -> std::shared_ptr<AbstractPublisher> {
      FUZZ_CHECK(entry.BuildUrl().rfind("rtmp://", 0) == 0);  // what a publisher would open
      return std::make_shared<StandInPublisher>();
    });
    rtmp->Init();
    // RTP publishers would connect: no RTP server answers here.
    auto rtp = std::make_shared<RtpOutputService>();
    rtp->SetServerCheck([](const std::vector<std::string>&, unsigned short, std::string&) {
      return false;
    });
    rtp->Init();
    SubscribeDeviceStandIns();

    auto* made = new Path();
    made->transport = std::make_shared<WebsocketServerController>();
    made->transport->RegisterMsgHandler();
    std::make_shared<WebFrontendController>()->RegisterMsgHandler();  // the bus holds it
    made->connection = std::make_shared<FakeConnection>();
    made->transport->HandleConnect("websocket1", "/signal", made->connection);
    // The services live as long as the bus holds their handlers.
    return made;
  }();
  return *path;
}

void CheckMasking(const std::string& frame) {
  const std::string masked = MaskLiveIdsInText(frame);
  FUZZ_CHECK(masked.size() == frame.size());
  for (std::size_t i = 0; i < frame.size(); ++i) FUZZ_CHECK(masked[i] == frame[i] || masked[i] == '*');
  FUZZ_CHECK(MaskedForLog(frame, 64).size() <= 64 + 32);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, std::size_t size) {
  Path& path = Program();
  const std::string input(reinterpret_cast<const char*>(bytes), size);
  std::size_t begin = 0;
  for (std::size_t frames = 0; frames < kMaxFrames && begin <= input.size(); ++frames) {
    std::size_t end = input.find('\0', begin);
    if (end == std::string::npos) end = input.size();
    const std::string frame = input.substr(begin, end - begin);
    CheckMasking(frame);
    path.transport->HandleRecv("websocket1", "/signal", path.connection, frame, false);
    begin = end + 1;
  }
  const uint64_t fence = ++path.fences;
  path.transport->HandleRecv(
      "websocket1", "/signal", path.connection,
      R"({"type":1,"code":0,"message":"","timestamp":0,"data":{"fence":)" +
          std::to_string(fence) + "}}",
      false);
  FUZZ_CHECK(path.connection->AwaitFence(fence));
  return 0;
}
