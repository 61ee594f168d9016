#pragma once
// A harness module run in its serve mode as a child of an in-process test: `/usr/bin/python3
// <harness>/<script>`, driven over a pipe one line per command. Its first line is a JSON object
// describing what it started (ports, folders, pids). The destructor asks it to stop and ends it
// by pid when it does not within 15 s, also after a failed test; `extraPid` names a process the
// script started that must go with it then (nginx's own).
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

class ScriptPeer {
 public:
  // Throws when the script does not answer with an object holding `readyMember`.
  ScriptPeer(const std::string& script, const char* readyMember) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      const std::string path = std::string(CORVANE_HARNESS_DIR) + "/" + script;
      execl("/usr/bin/python3", "python3", path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    if (!Json::Reader().parse(Line(), info_) || !info_.isMember(readyMember)) {
      Kill();
      throw std::runtime_error(script + " did not start");
    }
  }

  ~ScriptPeer() {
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

  ScriptPeer(const ScriptPeer&) = delete;
  ScriptPeer& operator=(const ScriptPeer&) = delete;

  const Json::Value& Info() const { return info_; }
  void SetExtraPid(pid_t pid) { extraPid_ = pid; }

  // Sends one command and returns the one line it answers.
  std::string Command(const std::string& command) {
    fputs((command + "\n").c_str(), to_);
    fflush(to_);
    return Line();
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

  void Kill() {
    if (extraPid_ > 0) kill(extraPid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

  pid_t pid_ = -1;
  pid_t extraPid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  Json::Value info_;
};

}  // namespace corvane_test
