#include "application_base/log/log_line.h"

#include <atomic>

namespace Vorlan {

namespace {
// Written on the main thread during start-up, read by every line on any thread.
std::atomic<LogCallback> g_sink{nullptr};
std::atomic<TaggedLogCallback> g_taggedSink{nullptr};
// A framework line carries no tag; the tagged sink is told so.
constexpr const char kNoTag[] = "-";
}  // namespace

LogCallback GetLogSink() { return g_sink.load(std::memory_order_acquire); }
void SetLogSink(LogCallback sink) { g_sink.store(sink, std::memory_order_release); }
TaggedLogCallback GetTaggedLogSink() { return g_taggedSink.load(std::memory_order_acquire); }
void SetTaggedLogSink(TaggedLogCallback sink) {
  g_taggedSink.store(sink, std::memory_order_release);
}

LogLine::LogLine(const char* file, int line, const char* function, int level, LogCallback sink)
    : file_(file ? file : ""),
      function_(function ? function : ""),
      level_(level),
      line_(line),
      sink_(sink),
      taggedSink_(GetTaggedLogSink()) {}

LogLine::~LogLine() {
  if (!sink_ && !taggedSink_) return;
  const std::string text = text_.str();
  if (sink_) {
    sink_(file_.c_str(), line_, function_.c_str(), level_, text.c_str());
  }
  if (taggedSink_) {
    taggedSink_(file_.c_str(), line_, function_.c_str(), level_, text.c_str(), kNoTag);
  }
}

}  // namespace Vorlan
