/*
 * Starts a virtual X server as a child process, learns which display it chose, and runs X client
 * programs against it. The constructor forks Xvfb and reads the display number from a pipe; on
 * failure it leaves an object whose started() is false. RunWithDisplay needs only the display
 * string, and PaintRoot goes through it.
 */
#include "xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace voxa::testing {

XvfbServer::XvfbServer(int width, int height) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after prctl; a changed parent id shows it
    // died earlier.
    if (getppid() != parent) _exit(127);
    dup2(fds[1], 3);  // clears close-on-exec on the copy
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten",
           "tcp", "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's write end closed, an Xvfb that exits early gives end of file here instead of
  // a 20 second wait.
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    return;
  }
  std::string number;
  pollfd pfd{fds[0], POLLIN, 0};
  // The number may arrive in pieces, so reading goes on to the newline: "12\n" becomes ":12". The
  // timeout applies to each wait, not to the whole start.
  while (number.find('\n') == std::string::npos && poll(&pfd, 1, 20000) > 0) {
    char buffer[16];
    const ssize_t n = read(fds[0], buffer, sizeof(buffer));
    if (n <= 0) break;
    number.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    Kill();
    return;
  }
  display_ = ":" + number.substr(0, number.find('\n'));
}

XvfbServer::~XvfbServer() { Kill(); }

void XvfbServer::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  // Once reaped, the pid may be reused, so a later Kill, such as the destructor's, must not signal
  // it.
  pid_ = -1;
}

bool RunWithDisplay(const std::string& display, const char* program, const char* const* args) {
  std::vector<const char*> argv = {program};
  for (const char* const* a = args; *a; ++a) argv.push_back(*a);
  argv.push_back(nullptr);
  // The child's environment is made before fork: after it only exec is safe to call.
  const std::string display_entry = "DISPLAY=" + display;
  std::vector<const char*> envp;
  for (char** e = environ; *e; ++e) {
    // An inherited DISPLAY is dropped so that the child finds just the entry added below.
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) envp.push_back(*e);
  }
  envp.push_back(display_entry.c_str());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execvpe(program, const_cast<char* const*>(argv.data()), const_cast<char* const*>(envp.data()));
    _exit(127);
  }
  if (pid < 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool PaintRoot(const std::string& display, const char* colour) {
  const char* args[] = {"-solid", colour, nullptr};
  return RunWithDisplay(display, "xsetroot", args);
}

}  // namespace voxa::testing
