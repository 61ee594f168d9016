#pragma once
// Runs the sample program as a child process in a throw-away installation: its own folder for the
// program (and the configuration files beside it), its own home and data folder, and its own
// platform stores. Reads back the exit status, the output, the real log file under `log.path` and
// the event-log file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace runtime_test {

namespace fs = std::filesystem;

struct EventEntry {
  std::string type;  // INFORMATION, WARNING or ERROR
  std::string text;
};

struct Outcome {
  int exitCode = -1;    // -1 when the child did not exit by itself
  int signal = 0;       // the signal that ended it, if any
  std::string output;   // standard output and standard error
  double seconds = 0;   // how long it ran
};

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

class Installation {
 public:
  Installation() {
    std::string pattern = (fs::temp_directory_path() / "runtime_test.XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    // A name of its own keeps parallel runs apart in the machine-wide named objects.
    name_ = "sample" + root_.filename().string().substr(root_.filename().string().size() - 6);
    for (char& c : name_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    fs::create_directories(ProgramDir());
    fs::copy_file(SAMPLE_APP_PATH, Program());
    fs::create_directories(root_ / "home" / ".config");
    env_["HOME"] = (root_ / "home").string();
    env_["XDG_CONFIG_HOME"] = (root_ / "home" / ".config").string();
    env_["VORLAN_PLATFORM_ROOT"] = (root_ / "platform").string();
    // The data folder lies under the machine-wide folder for root and the user's otherwise.
    env_["APPDATA"] = (root_ / "data").string();
    env_["PROGRAMDATA"] = (root_ / "data").string();
    env_["PATH"] = "/usr/bin:/bin";
  }
  ~Installation() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  const std::string& Name() const { return name_; }
  fs::path ProgramDir() const { return root_ / "bin"; }
  fs::path Program() const { return ProgramDir() / name_; }
  fs::path PlatformRoot() const { return root_ / "platform"; }
  fs::path DataDir() const { return root_ / "data" / "tavro" / name_; }
  void SetEnv(const std::string& name, const std::string& value) { env_[name] = value; }

  void Write(const fs::path& path, const std::string& text) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  Outcome Run(const std::vector<std::string>& args = {}) const {
    pid_t pid = Start(args);
    return Wait(pid);
  }

  pid_t Start(const std::vector<std::string>& args) const {
    std::vector<std::string> argStrings{Program().string()};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<std::string> envStrings;
    for (const auto& entry : env_) envStrings.push_back(entry.first + "=" + entry.second);
    std::vector<char*> argv, envp;
    for (auto& s : argStrings) argv.push_back(s.data());
    for (auto& s : envStrings) envp.push_back(s.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const std::string out = (root_ / "output.txt").string();
    start_ = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::chdir(root_.c_str()) != 0) ::_exit(126);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    return pid;
  }

  // Waits (generously) for the child; kills it after two minutes.
  Outcome Wait(pid_t pid) const {
    Outcome outcome;
    int status = 0;
    for (int i = 0; i < 120 * 200; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
      if (i == 120 * 200 - 1) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    outcome.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
    outcome.output = Output();
    return outcome;
  }

  std::string Output() const { return ReadFile(root_ / "output.txt"); }

  bool WaitForOutput(const std::string& text) const {
    for (int i = 0; i < 6000; ++i) {
      if (Output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The texts of the log file's lines, without glog's prefix and the function name.
  std::vector<std::string> LogTexts() const {
    std::vector<std::string> texts;
    for (const auto& line : Lines(ReadFile(DataDir() / "log" / (name_ + ".log")))) {
      size_t start = line.find("] [");
      if (start == std::string::npos) continue;
      start = line.find("] ", start + 3);
      if (start != std::string::npos) texts.push_back(line.substr(start + 2));
    }
    return texts;
  }

  // The log's lines that contain `needle`, whole (the first letter is the severity).
  std::vector<std::string> LogLinesWith(const std::string& needle) const {
    std::vector<std::string> found;
    for (const auto& line : Lines(ReadFile(DataDir() / "log" / (name_ + ".log")))) {
      if (line.find(needle) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  std::vector<EventEntry> EventLog() const {
    std::vector<EventEntry> entries;
    for (const auto& line : Lines(ReadFile(root_ / "platform" / "eventlog" / (name_ + ".log")))) {
      // time, type, event id, text
      std::vector<std::string> fields;
      std::stringstream stream(line);
      for (std::string field; fields.size() < 3 && std::getline(stream, field, '\t');) {
        fields.push_back(field);
      }
      std::string text;
      std::getline(stream, text);
      if (fields.size() == 3) entries.push_back({fields[1], text});
    }
    return entries;
  }

 private:
  fs::path root_;
  std::string name_;
  std::map<std::string, std::string> env_;
  mutable std::chrono::steady_clock::time_point start_;
};

}  // namespace runtime_test
