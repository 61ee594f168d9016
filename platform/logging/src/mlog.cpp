#include "platform/logging/mlog.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <mutex>
#include <system_error>

namespace fs = std::filesystem;

namespace {

google::LogSeverity SeverityOf(int level) {
  // Never FATAL: an error line must not end the process.
  if (level >= 3) return google::GLOG_ERROR;
  if (level == 2) return google::GLOG_WARNING;
  return google::GLOG_INFO;
}

const char* OrEmpty(const char* text) { return text ? text : ""; }

// Writes glog's lines to "<name>.log" with one unbuffered append each; when the next line would
// pass the size limit the file becomes "<name>.1.log" (older ones move up by one) and a new one is
// begun, so at most `keep` files of the name exist. Called by glog from any thread.
class RotatingFileSink : public google::LogSink {
 public:
  bool Open(const fs::path& directory, const std::string& name, uint64_t maxBytes, int keep) {
    directory_ = directory;
    name_ = name;
    maxBytes_ = maxBytes;
    keep_ = std::max(keep, 1);
    return OpenCurrent();
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void send(google::LogSeverity severity, const char* fullFilename, const char* baseFilename,
            int line, const google::LogMessageTime& time, const char* message,
            size_t length) override {
    (void)fullFilename;
    std::string text = ToString(severity, baseFilename, line, time, message, length);
    text += '\n';
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) return;
    if (size_ > 0 && size_ + text.size() > maxBytes_) Rotate();
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0 && fd_ >= 0) {
      const ssize_t written = ::write(fd_, data, left);
      if (written < 0) {
        if (errno == EINTR) continue;
        return;  // a full disk loses the line, never the process
      }
      data += written;
      left -= static_cast<size_t>(written);
      size_ += static_cast<uint64_t>(written);
    }
  }

 private:
  fs::path FileAt(int index) const {
    return directory_ / (index == 0 ? name_ + ".log" : name_ + "." + std::to_string(index) + ".log");
  }

  bool OpenCurrent() {
    fd_ = ::open(FileAt(0).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) return false;
    struct stat info {};
    size_ = ::fstat(fd_, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
    return true;
  }

  // Caller holds mutex_.
  void Rotate() {
    ::close(fd_);
    fd_ = -1;
    std::error_code ec;
    if (keep_ == 1) {
      fs::remove(FileAt(0), ec);
    } else {
      fs::remove(FileAt(keep_ - 1), ec);
      for (int i = keep_ - 2; i >= 0; --i) fs::rename(FileAt(i), FileAt(i + 1), ec);
    }
    OpenCurrent();
  }

  std::mutex mutex_;
  fs::path directory_;
  std::string name_;
  uint64_t maxBytes_ = 0;
  int keep_ = 1;
  int fd_ = -1;        // guarded by mutex_
  uint64_t size_ = 0;  // guarded by mutex_
};

std::mutex g_initMutex;
bool g_initialised = false;  // guarded by g_initMutex; glog may be initialised once per process
// Set once the log is closed: the lines of the program's last steps are dropped, where glog would
// write them, with a warning, to standard error.
std::atomic<bool> g_released{false};
std::atomic<bool> g_trace{true};

bool Dropped(int level) { return g_released.load() || (level <= 0 && !g_trace.load()); }
std::string g_programName;   // glog keeps a pointer to this text
RotatingFileSink g_sink;

}  // namespace

int InitLogger(const std::string& name, const std::string& directory, const uint32_t& maxSizeMb,
               const int& keepFiles) {
  std::lock_guard<std::mutex> lock(g_initMutex);
  if (g_initialised || google::IsGoogleLoggingInitialized()) return -1;
  if (name.empty() || directory.empty() || name.find('/') != std::string::npos) return -2;
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (!fs::is_directory(directory, ec)) return -3;
  const uint64_t maxBytes = static_cast<uint64_t>(std::max<uint32_t>(maxSizeMb, 1)) << 20;
  if (!g_sink.Open(directory, name, maxBytes, keepFiles)) return -3;

  // glog formats and dispatches; the sink alone writes files. Nothing is buffered.
  FLAGS_logbufsecs = 0;
  FLAGS_logbuflevel = -1;
  FLAGS_logtostderr = false;
  FLAGS_alsologtostderr = false;
  FLAGS_stderrthreshold = google::GLOG_FATAL;
  g_programName = name;
  google::InitGoogleLogging(g_programName.c_str());
  for (auto severity :
       {google::GLOG_INFO, google::GLOG_WARNING, google::GLOG_ERROR, google::GLOG_FATAL}) {
    google::SetLogDestination(severity, "");
  }
  google::AddLogSink(&g_sink);
  g_initialised = true;
  return 0;
}

void ReleaseLogger() {
  std::lock_guard<std::mutex> lock(g_initMutex);
  if (!g_initialised || !google::IsGoogleLoggingInitialized()) return;
  g_released.store(true);
  google::RemoveLogSink(&g_sink);
  g_sink.Close();
  google::ShutdownGoogleLogging();
}

void SetTraceLogging(bool enabled) { g_trace.store(enabled); }

void MlogHappened(const char* file, int line, const char* function, int level, const char* text) {
  if (Dropped(level)) return;
  google::LogMessage(OrEmpty(file), line, SeverityOf(level)).stream()
      << "[" << OrEmpty(function) << "] " << OrEmpty(text);
}

// A message made after the log is closed, or a trace message while they are off, streams into a
// buffer that nobody reads.
struct LogMessage::Impl {
  Impl(const char* file, int line, int level) {
    if (!Dropped(level)) message = std::make_unique<google::LogMessage>(OrEmpty(file), line,
                                                                           SeverityOf(level));
  }
  std::ostream& stream() { return message ? message->stream() : dropped; }
  std::unique_ptr<google::LogMessage> message;
  std::ostringstream dropped;
};

LogMessage::LogMessage(const char* file, int line, const char* function, int level)
    : impl_(std::make_unique<Impl>(file, line, level)) {
  impl_->stream() << "[" << OrEmpty(function) << "] ";
}

LogMessage::~LogMessage() = default;

std::ostream& LogMessage::stream() { return impl_->stream(); }
