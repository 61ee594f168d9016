#pragma once
// Records what the picture services publish, for tests on the real bus: errors for the user,
// event codes for the report service, pictures (with the thread they came on), and the log.
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "application/application/application.h"
#include "bus/topics.h"
#include "foundation/config/layered_configuration.h"

namespace corvane_test {

struct SeenFrame {
  std::shared_ptr<VideoFrame> frame;
  std::thread::id thread;
  std::chrono::steady_clock::time_point at;
};

class BusRecorder {
 public:
  // Subscribes EVT_CAPTURE_ERROR, REPORT_EXCEPTION and the given picture topic.
  template <typename PictureTopic>
  explicit BusRecorder(PictureTopic pictures) {
    Bus::Subscribe(EVT_CAPTURE_ERROR, [this](const CommonErrorMsg& error, std::nullptr_t) {
      std::lock_guard<std::mutex> lock(mutex_);
      errors_.push_back(error);
    });
    Bus::Subscribe(REPORT_EXCEPTION, [this](const char* code, Bus::Empty) {
      std::lock_guard<std::mutex> lock(mutex_);
      codes_.push_back(code);
    });
    Bus::Subscribe(pictures, [this](const std::shared_ptr<VideoFrame>& frame, std::nullptr_t) {
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.push_back({frame, std::this_thread::get_id(), std::chrono::steady_clock::now()});
    });
  }

  std::vector<CommonErrorMsg> Errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }
  std::vector<std::string> Codes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return codes_;
  }
  size_t CountCode(const std::string& code) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& c : codes_) n += c == code;
    return n;
  }
  std::vector<SeenFrame> Frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  size_t FrameCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
  }
  void ClearFrames() {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.clear();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.clear();
    codes_.clear();
    frames_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<CommonErrorMsg> errors_;  // guarded by mutex_
  std::vector<std::string> codes_;      // guarded by mutex_
  std::vector<SeenFrame> frames_;       // guarded by mutex_
};

// The program's log file as written so far (lines reach it at once).
inline std::string LogText() {
  auto* config = ___GetGlobalApplication___()->GetConfig();
  std::ifstream in(config->GetString("log.path") + "/" + config->GetString("application.basename") +
                   ".log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Occurrences of part in the log after the first `skip` bytes.
inline size_t LogCount(const std::string& part, size_t skip = 0) {
  const std::string text = LogText();
  return Occurrences(skip < text.size() ? text.substr(skip) : std::string(), part);
}

}  // namespace corvane_test
