#pragma once
// A real nginx-rtmp server for in-process tests: runs the end-to-end harness's nginx module
// (harness/nginx.py, serve mode) as a child and drives it over a pipe. The server listens on
// free loopback ports, records every publishing session into record_dir, serves alive.html
// (switchable), /stat and /control. The destructor ends it by pid, also after a failed test.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef CORVANE_HARNESS_DIR
#error "CORVANE_HARNESS_DIR must name app/tests/e2e/harness"
#endif

namespace corvane_test {

class NginxPeer {
 public:
  NginxPeer() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      const std::string script = std::string(CORVANE_HARNESS_DIR) + "/nginx.py";
      execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    Json::Value info;
    if (!Json::Reader().parse(Line(), info) || !info.isMember("rtmp_port")) {
      Kill();
      throw std::runtime_error("nginx did not start");
    }
    rtmpPort_ = static_cast<uint16_t>(info["rtmp_port"].asUInt());
    httpPort_ = static_cast<uint16_t>(info["http_port"].asUInt());
    recordDir_ = info["record_dir"].asString();
    nginxPid_ = static_cast<pid_t>(info["pid"].asInt());
  }

  ~NginxPeer() {
    if (to_) {
      fputs("stop\n", to_);
      fflush(to_);
    }
    // The harness ends nginx by its pid; if it hangs, both are ended here.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        Kill();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (to_) fclose(to_);
    if (from_) fclose(from_);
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
  std::string Line() {
    char buffer[65536];
    if (!fgets(buffer, sizeof buffer, from_)) return "";
    std::string line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }
  std::string Command(const std::string& command) {
    fputs((command + "\n").c_str(), to_);
    fflush(to_);
    return Line();
  }
  void Kill() {
    if (nginxPid_ > 0) kill(nginxPid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

  pid_t pid_ = -1;
  pid_t nginxPid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  uint16_t rtmpPort_ = 0, httpPort_ = 0;
  std::string recordDir_;
};

}  // namespace corvane_test
