#pragma once
// A throw-away installation of a program built on the runtime, for tests that run it as a child
// process: a temporary folder of its own per test (named after the test, below the system's
// temporary folder or $TMPDIR) with the program, the folders and files a test puts beside it, and
// its own home, data folder and platform stores (registry, event log, named objects). The child
// gets only the environment listed here. Every wait is bounded: a child that does not end within
// two minutes is killed, and a child still running when the installation goes is killed too.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace process_test {

namespace fs = std::filesystem;

constexpr char kOutput[] = "output.txt";
constexpr auto kRunLimit = std::chrono::minutes(2);
constexpr auto kOutputLimit = std::chrono::minutes(1);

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

// The lines of `text` that contain `needle`, in order.
inline std::vector<std::string> LinesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> lines;
  for (auto& line : Lines(text)) {
    if (line.find(needle) != std::string::npos) lines.push_back(std::move(line));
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
    if (line.size() > event.size() + 1 &&
        line.compare(line.size() - event.size(), event.size(), event) == 0)
      names.push_back(line.substr(0, line.size() - event.size() - 1));
  }
  return names;
}

class Installation {
 public:
  // Copies `program` into `folder` (relative to the installation, empty for its top) as `name`;
  // an empty name makes one of the folder's own, which keeps parallel runs apart in the
  // machine-wide named objects.
  Installation(const fs::path& program, const std::string& name, const std::string& folder) {
    std::string pattern = (fs::temp_directory_path() / (TestName() + ".XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp " + pattern);
    root_ = pattern;
    name_ = name;
    if (name_.empty()) {
      name_ = "sample" + pattern.substr(pattern.size() - 6);
      for (char& c : name_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    programDir_ = folder.empty() ? root_ : root_ / folder;
    fs::create_directories(programDir_);
    fs::copy_file(program, Program());
    fs::create_directories(root_ / "home" / ".config");
    env_["HOME"] = (root_ / "home").string();
    env_["XDG_CONFIG_HOME"] = (root_ / "home" / ".config").string();
    env_["VORLAN_PLATFORM_ROOT"] = PlatformRoot().string();
    // The data folder lies under the machine-wide folder for root and the user's otherwise.
    env_["APPDATA"] = (root_ / "data").string();
    env_["PROGRAMDATA"] = (root_ / "data").string();
    env_["PATH"] = "/usr/bin:/bin";
  }
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;
  ~Installation() {
    for (pid_t pid : running_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  const fs::path& Root() const { return root_; }
  const std::string& Name() const { return name_; }
  const fs::path& ProgramDir() const { return programDir_; }
  fs::path Program() const { return programDir_ / name_; }
  fs::path PlatformRoot() const { return root_ / "platform"; }
  fs::path DataDir() const { return root_ / "data" / "tavro" / name_; }
  void SetEnv(const std::string& name, const std::string& value) { env_[name] = value; }

  void Write(const fs::path& path, const std::string& text) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  // Writes `text` to `relative` (to the installation).
  void WriteFile(const std::string& relative, const std::string& text) const {
    Write(root_ / relative, text);
  }
  // Copies `file` into `folder` (relative to the installation), optionally under another name.
  void Put(const fs::path& file, const std::string& folder, std::string as = "") const {
    fs::create_directories(root_ / folder);
    if (as.empty()) as = file.filename().string();
    fs::copy_file(file, root_ / folder / as, fs::copy_options::overwrite_existing);
  }
  // The JSON configuration beside the program, with its log in "log" of the installation;
  // `members` are extra top-level members.
  void Configure(const std::string& members) const {
    Write(programDir_ / (name_ + ".json"),
          "{\"log\": {\"path\": \"" + (root_ / "log").string() + "\"}" +
              (members.empty() ? "" : ", " + members) + "}");
  }
  // The log file that Configure points at.
  std::string Log() const { return ReadFile(root_ / "log" / (name_ + ".log")); }

  // Starts the program in the installation's folder with its output going to `output` there.
  pid_t Start(const std::vector<std::string>& args = {}, const std::string& output = kOutput) {
    std::vector<std::string> argStrings{Program().string()};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<std::string> envStrings;
    for (const auto& entry : env_) envStrings.push_back(entry.first + "=" + entry.second);
    std::vector<char*> argv, envp;
    for (auto& s : argStrings) argv.push_back(s.data());
    for (auto& s : envStrings) envp.push_back(s.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const std::string out = (root_ / output).string();
    start_ = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::chdir(root_.c_str()) != 0) ::_exit(126);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (pid > 0) running_.insert(pid);
    return pid;
  }

  // Waits for the child; kills it when it runs past the limit.
  Outcome Wait(pid_t pid, const std::string& output = kOutput) {
    Outcome outcome;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
    for (;;) {
      const pid_t ended = ::waitpid(pid, &status, WNOHANG);
      if (ended == pid || ended < 0) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << Program() << " still ran after the limit and was killed";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    running_.erase(pid);
    outcome.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
    outcome.output = Output(output);
    return outcome;
  }
  Outcome Run(const std::vector<std::string>& args = {}) { return Wait(Start(args)); }

  std::string Output(const std::string& output = kOutput) const {
    return ReadFile(root_ / output);
  }
  // Waits (generously, but bounded) until the output file holds `text`.
  bool WaitForOutput(const std::string& text, const std::string& output = kOutput) const {
    const auto deadline = std::chrono::steady_clock::now() + kOutputLimit;
    while (Output(output).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // The texts of the data folder's log lines, without glog's prefix and the function name.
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

  // The data folder's log lines that contain `needle`, whole (the first letter is the severity).
  std::vector<std::string> LogLinesWith(const std::string& needle) const {
    return LinesWith(ReadFile(DataDir() / "log" / (name_ + ".log")), needle);
  }

  std::vector<EventEntry> EventLog() const {
    std::vector<EventEntry> entries;
    for (const auto& line : Lines(ReadFile(PlatformRoot() / "eventlog" / (name_ + ".log")))) {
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
  // "<suite>.<test>" of the running test, made safe as a file name.
  static std::string TestName() {
    std::string name = "process_test";
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
      name = std::string(info->test_suite_name()) + "." + info->name();
    }
    for (char& c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_') c = '_';
    }
    return name.substr(0, 120);
  }

  fs::path root_;
  fs::path programDir_;
  std::string name_;
  std::map<std::string, std::string> env_;
  std::set<pid_t> running_;
  std::chrono::steady_clock::time_point start_;
};

#ifdef TEST_HOST_PATH
constexpr char kHostName[] = "plughost";

// The plug-in test host as "plughost" at the installation's top, the test libraries at hand.
class HostInstallation : public Installation {
 public:
  HostInstallation() : Installation(TEST_HOST_PATH, kHostName, "") {}
  // Copies a built test library into `folder`, optionally under another file name.
  void PutLibrary(const std::string& library, const std::string& folder,
                  const std::string& as = "") const {
    Put(fs::path(TEST_LIB_DIR) / library, folder, as);
  }
};
#endif

#ifdef SAMPLE_APP_PATH
// The sample program in "bin" of the installation, under a name of its own.
class SampleInstallation : public Installation {
 public:
  SampleInstallation() : Installation(SAMPLE_APP_PATH, "", "bin") {}
};
#endif

}  // namespace process_test
