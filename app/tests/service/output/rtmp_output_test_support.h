#pragma once
// What the RTMP output tests share: the service on the real bus, what it posts, and media.
#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/topics.h"
#include "service/output/rtmp_output_service.h"
#include "tests/support/media_feed.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/runtime_fixture.h"

namespace corvane_test {

struct Media {
  EncodedVideo small, large;
  std::vector<std::string> sound;
};

inline const Media& SharedMedia() {
  static const Media media = [] {
    const std::string folder = kRuntime->Folder() + "/media";
    std::filesystem::create_directories(folder);
    return Media{MakeVideo(folder, 320, 240, 25, 10), MakeVideo(folder, 640, 360, 25, 10),
                 MakeSound(folder, 10)};
  }();
  return media;
}

class RtmpOutputTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    Config().SetInt("streamType", 0);
    Config().SetInt("server_check.interval", 1);
    service = std::make_shared<RtmpOutputService>();
    service->Init();
    Bus::Subscribe(CHECK_SERVER_RESULT, [this](bool ok, const std::vector<InUseStreamServerInfo>& in) {
      std::lock_guard<std::mutex> lock(mutex);
      results.push_back({ok, in});
    });
    Bus::Subscribe(EVT_CAPTURE_ERROR, [this](const CommonErrorMsg& e, std::nullptr_t) {
      std::lock_guard<std::mutex> lock(mutex);
      errors.push_back(e);
    });
    Bus::Subscribe(EVT_LIVE_STOPPED, [this](uint64_t, std::nullptr_t) {
      std::lock_guard<std::mutex> lock(mutex);
      ++liveStopped;
    });
    Bus::Subscribe(REPORT_EXCEPTION, [this](const char* code, Bus::Empty) {
      std::lock_guard<std::mutex> lock(mutex);
      reports.push_back(code);
    });
  }
  void TearDown() override {
    Stop();
    RuntimeTest::TearDown();  // the bus lets go of the service
    service.reset();
  }

  static RtmpServerInfo Server(const std::string& id, uint16_t httpPort, uint16_t rtmpPort,
                               std::vector<std::string> ips = {"127.0.0.1"}) {
    RtmpServerInfo s;
    s.id = id;
    s.ips = std::move(ips);
    s.httpPort = httpPort;
    s.rtmpPort = rtmpPort;
    return s;
  }

  // Posts the server list as the front end does and waits for the answer.
  std::pair<bool, std::vector<InUseStreamServerInfo>> Check(std::vector<RtmpServerInfo> list) {
    StreamStartParam param;
    param.liveId = kLiveId;
    param.rtmpServers = std::move(list);
    const size_t before = Results().size();
    Bus::PublishAsync(CMD_STREAM_SERVERS_INFO, param, nullptr);
    EXPECT_TRUE(WaitFor([&] { return Results().size() > before; }, std::chrono::seconds(90)));
    auto all = Results();
    return all.size() > before ? all.back() : std::make_pair(false, std::vector<InUseStreamServerInfo>{});
  }
  bool Start() {
    auto result = std::make_shared<bool>(false);
    Bus::Publish(CMD_START_LIVE, result, nullptr);
    return *result;
  }
  bool Stop() {
    auto result = std::make_shared<bool>(false);
    Bus::Publish(CMD_STOP_LIVE, result, nullptr);
    return *result;
  }

  std::vector<std::pair<bool, std::vector<InUseStreamServerInfo>>> Results() {
    std::lock_guard<std::mutex> lock(mutex);
    return results;
  }
  std::vector<int> ErrorCodes() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<int> codes;
    for (const auto& e : errors) codes.push_back(e.code);
    return codes;
  }
  std::vector<std::string> Reports() {
    std::lock_guard<std::mutex> lock(mutex);
    return reports;
  }
  bool Reported(const std::string& code) {
    auto all = Reports();
    return std::find(all.begin(), all.end(), code) != all.end();
  }
  bool ErrorSeen(int code) {
    auto all = ErrorCodes();
    return std::find(all.begin(), all.end(), code) != all.end();
  }
  int LiveStopped() {
    std::lock_guard<std::mutex> lock(mutex);
    return liveStopped;
  }
  CommonErrorMsg LastError() {
    std::lock_guard<std::mutex> lock(mutex);
    return errors.empty() ? CommonErrorMsg() : errors.back();
  }

  static std::string Url(uint16_t rtmpPort) {
    return "rtmp://127.0.0.1:" + std::to_string(rtmpPort) + "/live/" + kLiveId;
  }

  static constexpr const char* kLiveId = "live-4711";
  // The live is published on `server`.
  static bool Publishing(NginxPeer& server) {
    const auto names = server.Publishers();
    return std::find(names.begin(), names.end(), kLiveId) != names.end();
  }
  // A start is answered once one server takes it and the others join as they connect: a test
  // that counts what each server received feeds once all of them publish, and once their
  // sessions' first 200 ms, in which they take no picture, has passed.
  static bool AllPublishing(std::initializer_list<NginxPeer*> servers) {
    const bool all = WaitFor([&] {
      for (NginxPeer* server : servers)
        if (!Publishing(*server)) return false;
      return true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    return all;
  }
  std::shared_ptr<RtmpOutputService> service;
  std::mutex mutex;
  std::vector<std::pair<bool, std::vector<InUseStreamServerInfo>>> results;  // guarded by mutex
  std::vector<CommonErrorMsg> errors;                                         // guarded by mutex
  std::vector<std::string> reports;                                           // guarded by mutex
  int liveStopped = 0;                                                        // guarded by mutex
};

}  // namespace corvane_test
