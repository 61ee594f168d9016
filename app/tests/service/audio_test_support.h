/*
 * Captures what bus topics publish so that a test can wait for it and inspect it, and supplies the
 * audio to feed in. Record and RecordEvents subscribe a handler that appends to a shared Recorded
 * object, while the test thread waits on its count and reads copies. Sine16 makes sample bytes and
 * Pcm wraps them into the frame type the bus carries. The log helper takes its path from the
 * global application's configuration, so the application must exist before it is called.
 */
#pragma once
// What the sound services' tests share: a thread-safe record of what a topic carried, the log
// read back, and PCM made to order.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "application/application/application.h"
#include "bus/records.h"
#include "bus/topics.h"
#include "foundation/config/layered_configuration.h"

namespace corvane_test {

// Everything a topic's first argument carried, with the thread it arrived on.
template <typename Value>
class Recorded {
 public:
  // Value and thread id go in under one lock, so both vectors keep the same length and order.
  void Add(const Value& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.push_back(value);
    threads_.push_back(std::this_thread::get_id());
    arrived_.notify_all();
  }
  std::vector<Value> Values() {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_.size();
  }
  // True as well when nothing has arrived yet, so check the count first.
  bool AllOnOtherThreadThan(std::thread::id id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto t : threads_) {
      if (t == id) return false;
    }
    return true;
  }
  // Values that arrived before the call count too. False means the limit passed with fewer than n.
  bool WaitForCount(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return values_.size() >= n; });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.clear();
    threads_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Value> values_;
  std::vector<std::thread::id> threads_;
};

// Value cannot be deduced from the argument, so a caller names both template arguments.
template <typename Topic, typename Value>
std::shared_ptr<Recorded<Value>> Record(Topic topic) {
  // The handler holds its own reference, so a late publish still finds the record after the test
  // has dropped its pointer.
  auto recorded = std::make_shared<Recorded<Value>>();
  Bus::Subscribe(topic, Bus::Handler<Topic>([recorded](const auto& a1, const auto&) {
                   recorded->Add(a1);
                 }));
  return recorded;
}

// Event codes are static texts: compare their contents.
inline size_t CountOf(const std::vector<std::string>& codes, const std::string& code) {
  size_t n = 0;
  for (const auto& c : codes) n += c == code;
  return n;
}

inline std::shared_ptr<Recorded<std::string>> RecordEvents() {
  auto recorded = std::make_shared<Recorded<std::string>>();
  Bus::Subscribe(REPORT_EXCEPTION, [recorded](const char* code, Bus::Empty) {
    recorded->Add(code ? code : "");
  });
  return recorded;
}

// The program's log file as it stands now.
inline std::string LogText() {
  auto* config = ___GetGlobalApplication___()->GetConfig();
  const std::string path =
      config->GetString("log.path") + "/" + config->GetString("application.basename") + ".log";
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

inline size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A sine as interleaved 16-bit PCM: every channel carries it. `phase` counts frames already made.
inline std::string Sine16(size_t frames, unsigned channels, unsigned rate, double frequency,
                          double amplitude, size_t phase = 0) {
  std::string bytes(frames * channels * 2, '\0');
  for (size_t i = 0; i < frames; ++i) {
    // Passing the number of frames already made as phase continues the wave without a jump. The
    // amplitude is in sample units and must stay within 32767 to fit.
    const auto s = static_cast<int16_t>(
        std::lround(amplitude * std::sin(2 * M_PI * frequency * double(i + phase) / rate)));
    // Byte offset of a sample: frame 3, channel 1 of 2 gives (3 * 2 + 1) * 2 = 14.
    for (unsigned c = 0; c < channels; ++c) std::memcpy(&bytes[(i * channels + c) * 2], &s, 2);
  }
  return bytes;
}

// Format, channels and rate are stored as given; nothing checks them against the bytes.
inline std::shared_ptr<AudioFrame> Pcm(std::string bytes, uint32_t format, uint32_t channels,
                                       uint32_t rate) {
  auto frame = std::make_shared<AudioFrame>();
  frame->format = format;
  frame->channels = channels;
  frame->rate = rate;
  frame->data = std::make_shared<std::string>(std::move(bytes));
  return frame;
}

}  // namespace corvane_test
