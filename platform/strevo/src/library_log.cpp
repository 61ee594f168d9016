/*
 * Passes log texts to one process-wide callback, and hides the stream key of URLs that go into
 * such texts.
 */
#include "library_log.h"

#include <functional>
#include <utility>

#include "platform/os/thread_annotations.h"
#include "strevo/rtmp_push_adapter.h"

namespace strevo {
namespace {

struct Sink {
  Platform::Mutex mutex;
  std::function<void(const std::string&)> text GUARDED_BY(mutex);
  std::function<void(const std::string&, int)> leveled GUARDED_BY(mutex);
};

Sink& TheSink() {
  static Sink sink;
  return sink;
}

}  // namespace

void Log(int level, const std::string& text) {
  Sink& sink = TheSink();
  // Held while the callback runs, so another thread's SetStrevoLogCallback cannot replace the
  // function in the middle of a call.
  Platform::MutexLock lock(sink.mutex);
  if (sink.leveled) {
    sink.leveled(text, level);
  } else if (sink.text) {
    sink.text(text);
  }
}

std::string MaskedUrl(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t hostEnd = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (hostEnd == std::string::npos) return url;
  const size_t appEnd = url.find('/', hostEnd + 1);
  if (appEnd == std::string::npos) return url;
  return url.substr(0, appEnd + 1) + "***";
}

}  // namespace strevo

void SetStrevoLogCallback(std::function<void(const std::string&)> text,
                          std::function<void(const std::string&, int)> leveled) {
  strevo::Sink& sink = strevo::TheSink();
  Platform::MutexLock lock(sink.mutex);
  sink.text = std::move(text);
  sink.leveled = std::move(leveled);
}
