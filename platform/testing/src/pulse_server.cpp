/*
 * Runs pulse.py as a child process and talks to it over two pipes, one line per command and one
 * line per answer. The constructor waits for a first line that carries the server's address; after
 * that the public calls send their commands through Ask and interpret the reply. Answers are
 * matched to commands by order alone, so calls on one object must not overlap.
 */
#include "platform/testing/pulse_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace vorlan::testing {
namespace {

constexpr int kAnswerTimeoutMs = 30000;

// Gives the child about 5 seconds (100 waits of 50 ms) to exit by itself before killing it. The
// last waitpid blocks until the killed child is collected.
void EndProcess(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace

PulseServer::PulseServer() {
  int in[2];
  int out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child, while the dup2 copies on 0 and 1
  // stay open there. If the child held the write end of its own input, closing ours would never
  // show it an end of file.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string script = VORLAN_PULSE_HARNESS;
  std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"), script.data(),
                             const_cast<char*>("serve"), nullptr};
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here, or read would not report end of file once the child has
  // exited.
  close(in[0]);
  close(out[1]);
  to_server_ = in[1];
  from_server_ = out[0];
  if (rc != 0) {
    pid_ = -1;
    Close();
    throw std::runtime_error("cannot run pulse.py");
  }
  std::string first;
  try {
    // The empty command writes nothing and only waits for the greeting line.
    first = Ask("");
  } catch (...) {
    // No destructor runs for an object whose constructor throws, so the failure paths here call
    // Close themselves.
    Close();
    throw;
  }
  const std::string prefix = "PULSE_SERVER=";
  if (first.compare(0, prefix.size(), prefix) != 0) {
    Close();
    throw std::runtime_error("pulse.py did not start a server: " + first);
  }
  address_ = first.substr(prefix.size());
  setenv("PULSE_SERVER", address_.c_str(), 1);
}

PulseServer::~PulseServer() { Close(); }

void PulseServer::Close() {
  // The pipes close before the wait because the end of input is what tells the child to stop.
  // Resetting the members makes a second call do nothing.
  if (to_server_ >= 0) close(to_server_);
  if (from_server_ >= 0) close(from_server_);
  to_server_ = from_server_ = -1;
  if (pid_ > 0) EndProcess(pid_);
  pid_ = -1;
}

std::string PulseServer::Ask(const std::string& command) {
  if (!command.empty()) {
    const std::string line = command + "\n";
    if (write(to_server_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("pulse.py is gone");
    }
  }
  // One deadline covers the whole answer, so output that trickles in cannot extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
  for (;;) {
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string answer = pending_.substr(0, end);
      // Bytes after the newline stay in pending_ for the next call: "ok 0\nto" returns "ok 0" and
      // keeps "to".
      pending_.erase(0, end + 1);
      return answer;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{from_server_, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      throw std::runtime_error("pulse.py gave no answer to \"" + command + "\"");
    }
    char buffer[256];
    const ssize_t n = read(from_server_, buffer, sizeof(buffer));
    if (n <= 0) throw std::runtime_error("pulse.py ended");
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

int PulseServer::PlayTone(const std::string& sink, double frequency, int amplitude) {
  const std::string answer =
      Ask("tone " + sink + " " + std::to_string(frequency) + " " + std::to_string(amplitude));
  if (answer.compare(0, 5, "tone ") != 0) throw std::runtime_error("tone refused: " + answer);
  return std::atoi(answer.c_str() + 5);
}

// The answer is ignored but must still be read, or the next command would take it for its own.
void PulseServer::StopTone(int id) { Ask("stop " + std::to_string(id)); }

// A failing pactl is returned as its status, "ok 1" giving 1; an exception means that the answer
// did not start with "ok ".
int PulseServer::Pactl(const std::string& arguments) {
  const std::string answer = Ask("pactl " + arguments);
  if (answer.compare(0, 3, "ok ") != 0) throw std::runtime_error("pactl refused: " + answer);
  return std::atoi(answer.c_str() + 3);
}

void PulseServer::Kill() {
  if (Ask("kill") != "ok") throw std::runtime_error("kill refused");
}

void PulseServer::Restart() {
  if (Ask("restart") != "ok") throw std::runtime_error("the sound server did not come back");
}

int PulseServer::LoadModule(const std::string& arguments) {
  const std::string answer = Ask("pactl load-module " + arguments);
  int status = -1;
  int index = -1;
  // Reads the answer itself because Pactl would drop the second number: "ok 0 23" gives 23, while
  // "ok 1" has no index and gives -1.
  if (std::sscanf(answer.c_str(), "ok %d %d", &status, &index) != 2 || status != 0) return -1;
  return index;
}

void PulseServer::UnloadModule(int index) { Pactl("unload-module " + std::to_string(index)); }

}  // namespace vorlan::testing
