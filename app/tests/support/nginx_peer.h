#pragma once
// A real nginx-rtmp server for in-process tests: runs the end-to-end harness's nginx module
// (harness/nginx.py, serve mode) as a child and drives it over a pipe. The server listens on
// free loopback ports, records every publishing session into record_dir, serves alive.html
// (switchable), /stat and /control. The destructor ends it by pid, also after a failed test.
#include <json/json.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/script_peer.h"

namespace corvane_test {

class NginxPeer {
 public:
  NginxPeer() : peer_("nginx.py", "rtmp_port") {
    const Json::Value& info = peer_.Info();
    rtmpPort_ = static_cast<uint16_t>(info["rtmp_port"].asUInt());
    httpPort_ = static_cast<uint16_t>(info["http_port"].asUInt());
    recordDir_ = info["record_dir"].asString();
    // The harness ends nginx by its pid; if the harness hangs, both are ended here.
    peer_.SetExtraPid(static_cast<pid_t>(info["pid"].asInt()));
  }

  NginxPeer(const NginxPeer&) = delete;
  NginxPeer& operator=(const NginxPeer&) = delete;

  uint16_t RtmpPort() const { return rtmpPort_; }
  uint16_t HttpPort() const { return httpPort_; }

  void SetAlive(bool alive) { Command(alive ? "alive 1" : "alive 0"); }
  bool DropPublisher(const std::string& name) { return Command("drop " + name) == "ok 1"; }
  std::vector<std::string> Publishers() {
    Json::Value list;
    Json::Reader().parse(Command("publishers"), list);
    std::vector<std::string> names;
    for (const auto& n : list) names.push_back(n.asString());
    return names;
  }
  // The recordings of a stream, oldest first: one per publishing session.
  std::vector<std::string> Recordings(const std::string& name) const {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(recordDir_)) {
      const std::string file = e.path().filename().string();
      if (file.rfind(name + "-", 0) == 0 && e.path().extension() == ".flv") files.push_back(e.path().string());
    }
    std::sort(files.begin(), files.end());  // the suffix is the session's start time
    return files;
  }

 private:
  std::string Command(const std::string& command) { return peer_.Command(command); }

  ScriptPeer peer_;
  uint16_t rtmpPort_ = 0, httpPort_ = 0;
  std::string recordDir_;
};

}  // namespace corvane_test
