#pragma once
// A real RTP server for in-process tests: runs the end-to-end harness's RTP receiver
// (harness/rtp_receiver.py, serve mode) as a child and drives it over a pipe. It takes RTP over
// TCP on a free loopback port, serves the liveness page on another, checks every packet and
// rebuilds the H.264 and AAC it carried. The destructor ends it by pid, also after a failed test.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json/json.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#ifndef CORVANE_HARNESS_DIR
#error "CORVANE_HARNESS_DIR must name app/tests/e2e/harness"
#endif

namespace corvane_test {

class RtpReceiverPeer {
 public:
  RtpReceiverPeer() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      const std::string script = std::string(CORVANE_HARNESS_DIR) + "/rtp_receiver.py";
      execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    Json::Value info;
    if (!Json::Reader().parse(Line(), info) || !info.isMember("rtp_port")) {
      Kill();
      throw std::runtime_error("the RTP receiver did not start");
    }
    rtpPort_ = static_cast<uint16_t>(info["rtp_port"].asUInt());
    httpPort_ = static_cast<uint16_t>(info["http_port"].asUInt());
  }

  ~RtpReceiverPeer() {
    if (to_) {
      fputs("stop\n", to_);
      fflush(to_);
    }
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

  RtpReceiverPeer(const RtpReceiverPeer&) = delete;
  RtpReceiverPeer& operator=(const RtpReceiverPeer&) = delete;

  uint16_t RtpPort() const { return rtpPort_; }
  uint16_t HttpPort() const { return httpPort_; }

  void SetAlive(bool alive) { Command(alive ? "alive 1" : "alive 0"); }
  void SetHangup(bool hangup) { Command(hangup ? "hangup 1" : "hangup 0"); }
  void Refuse() { Command("refuse"); }
  // Reports each connection's SSRC as in use by another source (an RTCP packet under it).
  void Collide() { Command("collide"); }
  void Restart() { Command("restart"); }
  void Pause(bool paused) { Command(paused ? "pause" : "resume"); }
  // {"connections", "open" (not yet closed), "ssrcs" (one per connection), "packets", "video_ms" (one per picture),
  //  "audio_ms" (one per frame), "key_ms", "first_pictures" ({"ms", "key"} per connection),
  //  "errors", "h264", "aac" (the rebuilt files)}.
  Json::Value Stats() {
    Json::Value stats;
    Json::Reader().parse(Command("stats"), stats);
    return stats;
  }

 private:
  std::string Line() {
    std::string line;
    char buffer[65536];
    while (fgets(buffer, sizeof buffer, from_)) {
      line += buffer;
      if (!line.empty() && line.back() == '\n') break;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }
  std::string Command(const std::string& command) {
    fputs((command + "\n").c_str(), to_);
    fflush(to_);
    return Line();
  }
  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  uint16_t rtpPort_ = 0, httpPort_ = 0;
};

}  // namespace corvane_test
