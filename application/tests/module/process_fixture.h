#pragma once
// A throw-away installation of the test host: its own folder with the host program, plug-in and
// module folders and a configuration file beside the program, and its own platform stores
// (registry, event log, named objects) and home folder. Runs the host as a child process and
// collects its exit status, standard output and log file.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace plugin_test {

namespace fs = std::filesystem;

constexpr char kHostName[] = "plughost";

struct RunResult {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  std::string out;  // standard output and standard error
};

class Install {
 public:
  Install() {
    char pattern[] = "/tmp/plugin_process_test.XXXXXX";
    root_ = ::mkdtemp(pattern);
    fs::copy_file(TEST_HOST_PATH, root_ / kHostName);
    fs::create_directories(root_ / "home");
  }
  ~Install() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  const fs::path& Root() const { return root_; }
  fs::path PlatformRoot() const { return root_ / "platform"; }

  // Copies a built test library into `folder` (relative to the installation), optionally under
  // another file name.
  void Put(const std::string& library, const std::string& folder, std::string as = "") {
    fs::create_directories(root_ / folder);
    if (as.empty()) as = library;
    fs::copy_file(fs::path(TEST_LIB_DIR) / library, root_ / folder / as,
                  fs::copy_options::overwrite_existing);
  }
  void WriteFile(const std::string& relative, const std::string& text) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << text;
  }
  // The JSON configuration beside the host; `members` are extra top-level members.
  void Configure(const std::string& members) {
    WriteFile(std::string(kHostName) + ".json",
              "{\"log\": {\"path\": \"" + (root_ / "log").string() + "\"}" +
                  (members.empty() ? "" : ", " + members) + "}");
  }
  std::string Log() const { return ReadAll(root_ / "log" / (std::string(kHostName) + ".log")); }

  // Starts the host with its output going to the file `name` in the installation.
  pid_t Start(const std::string& name = "out.txt") const {
    const std::string outPath = (root_ / name).string();
    pid_t pid = ::fork();
    if (pid == 0) {
      int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::chdir(root_.c_str()) != 0) ::_exit(126);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
      ::setenv("VORLAN_PLATFORM_ROOT", PlatformRoot().c_str(), 1);
      ::setenv("HOME", (root_ / "home").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (root_ / "home" / ".config").c_str(), 1);
      ::unsetenv("runmode");
      const std::string program = (root_ / kHostName).string();
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }
  RunResult Wait(pid_t pid, const std::string& name = "out.txt") const {
    RunResult result;
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ReadAll(root_ / name);
    return result;
  }
  RunResult Run() const { return Wait(Start()); }
  // Waits (generously) until the output file `name` holds `text`.
  bool WaitForOutput(const std::string& name, const std::string& text) const {
    for (int i = 0; i < 1200; ++i) {
      if (ReadAll(root_ / name).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  static std::string ReadAll(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  fs::path root_;
};

// The lines of `text` that contain `needle`, in order.
inline std::vector<std::string> LinesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> lines;
  std::stringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (line.find(needle) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// The log line that carries `text`, or empty. Its first letter is the level: I, W or E.
inline std::string LogLineWith(const std::string& log, const std::string& text) {
  auto lines = LinesWith(log, text);
  return lines.empty() ? std::string() : lines.front();
}

// The order in which the markers "<name> <event>" appear in the output.
inline std::vector<std::string> Order(const std::string& out, const std::string& event) {
  std::vector<std::string> names;
  for (const auto& line : LinesWith(out, " " + event)) {
    if (line.size() > event.size() + 1 && line.compare(line.size() - event.size(), event.size(),
                                                       event) == 0)
      names.push_back(line.substr(0, line.size() - event.size() - 1));
  }
  return names;
}

}  // namespace plugin_test
