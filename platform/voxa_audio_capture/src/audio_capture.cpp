#include "voxa_audio_capture/audio_capture.h"

#include <pulse/pulseaudio.h>

#include "platform/os/library_log.h"
#include "platform/os/text.h"
#include "platform/os/thread_name.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace voxa {
namespace {

Platform::LibraryLog g_log{"audio_capture"};

// A machine without a sound server or without the device asked for is a state the callers
// report themselves (warnings); errors are left for failures of a running server.
// Set-up steps (connecting, looking a device up, starting a stream) give up after this long, so
// a hung sound server cannot hold a caller for ever.
constexpr auto kSetupTimeout = std::chrono::seconds(5);
constexpr uint32_t kFragmentMs = 10;
// How often a capture that lost its sound server tries to record again.
constexpr std::chrono::milliseconds kRetryInterval{500};
constexpr uint8_t kMaxChannels = 32;  // what the converters downstream accept

int32_t CodeOfFormat(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_U8: return 1;
    case PA_SAMPLE_S16LE: return 2;
    default: return 8;
  }
}

pa_sample_format_t FormatOfCode(int32_t code) {
  switch (code) {
    case 1: return PA_SAMPLE_U8;
    case 2: return PA_SAMPLE_S16LE;
    default: return PA_SAMPLE_S32LE;
  }
}

// A private main loop with one connection to the sound server, driven with deadlines from the
// thread that sets it up, then from the capture thread. The loop lives as long as the object, so
// another thread may always wake it; the connection itself may be dropped and made again.
class Connection {
 public:
  // cancel, when given, ends every wait early once it holds (checked at each wake-up).
  explicit Connection(const std::atomic<bool>* cancel = nullptr)
      : loop_(pa_mainloop_new()), cancel_(cancel) {}
  ~Connection() {
    Drop();
    pa_mainloop_free(loop_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  // quiet: a failure is not logged (a retry whose caller reports the state itself).
  bool Connect(bool quiet = false, std::chrono::steady_clock::duration limit = kSetupTimeout) {
    Drop();
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "Corvane");
    if (!context_) return false;
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      if (!quiet) {
        g_log.Format(__LINE__, "Connection::Connect", 2, "cannot reach the sound server: %s",
                     pa_strerror(pa_context_errno(context_)));
      }
      return false;
    }
    const bool ready = RunUntil([this] {
      const pa_context_state_t s = pa_context_get_state(context_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    }, limit);
    if (!ready || pa_context_get_state(context_) != PA_CONTEXT_READY) {
      if (!quiet) {
        g_log.Format(__LINE__, "Connection::Connect", 2, "cannot reach the sound server: %s",
                     pa_strerror(pa_context_errno(context_)));
      }
      return false;
    }
    return true;
  }

  bool Good() const {
    return context_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
  }

  void Drop() {
    if (!context_) return;
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }

  // Iterates the loop until done() holds or the time runs out; false on time-out or cancel.
  template <typename Done>
  bool RunUntil(Done done, std::chrono::steady_clock::duration limit = kSetupTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (cancel_ && cancel_->load()) return false;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
      if (pa_mainloop_prepare(loop_, static_cast<int>(std::min<int64_t>(us, 100000))) < 0 ||
          pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0) {
        return false;
      }
    }
    return true;
  }

  // Waits for an operation to finish; false on time-out (the operation is then cancelled).
  bool Wait(pa_operation* op) {
    if (!op) return false;
    const bool done = RunUntil([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
  }

 private:
  pa_mainloop* loop_;
  const std::atomic<bool>* cancel_;
  pa_context* context_ = nullptr;
};

struct SourceQuery {
  bool found = false;
  bool monitor = false;
  std::string name;
  pa_sample_spec spec{};
};

void OnSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  if (eol || !info) return;
  auto* query = static_cast<SourceQuery*>(userdata);
  query->found = true;
  query->monitor = info->monitor_of_sink != PA_INVALID_INDEX;
  query->name = info->name ? info->name : "";
  query->spec = info->sample_spec;
}

}  // namespace

void SetVoxaAudioCaptureLogCallback(VoxaAudioCaptureLogCallback callback) {
  g_log.Install(callback);
}

namespace audio_capture {

AudioDeviceEnumerate::AudioDeviceEnumerate(AudioDeviceType type) : type_(type) {}

AudioDeviceEnumerate::~AudioDeviceEnumerate() = default;

namespace {
struct ListQuery {
  std::vector<AudioDeviceInfo> devices;
};

void OnListedSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  if (eol || !info || info->monitor_of_sink != PA_INVALID_INDEX) return;
  AudioDeviceInfo device;
  device.index = static_cast<int32_t>(info->index);
  device.id = Platform::FromUtf8(info->name);
  device.name = Platform::FromUtf8(info->description ? info->description : info->name);
  device.channels = info->sample_spec.channels;
  device.rate = static_cast<int32_t>(info->sample_spec.rate);
  device.format = CodeOfFormat(info->sample_spec.format);
  static_cast<ListQuery*>(userdata)->devices.push_back(std::move(device));
}
}  // namespace

std::vector<AudioDeviceInfo> AudioDeviceEnumerate::GetDeviceInfoCollection() {
  if (type_ != Microphone) return {};
  Connection connection;
  if (!connection.Connect()) return {};
  ListQuery query;
  if (!connection.Wait(
          pa_context_get_source_info_list(connection.context(), OnListedSource, &query))) {
    g_log.Format(__LINE__, "AudioDeviceEnumerate::GetDeviceInfoCollection", 3,
                 "listing sources failed");
    return {};
  }
  return std::move(query.devices);
}

// One record stream from one source, delivered on its own thread. When the sound server goes
// away the thread keeps trying to record the same source again, twice a second, and goes on
// delivering when it is back; it logs each loss and each return, not each try.
class CaptureStream {
 public:
  // source: a source name or "@DEFAULT_MONITOR@". want_monitor: whether the source must be a
  // monitor (loopback) or must not be one (microphone).
  CaptureStream(PcmCallback callback, std::string source, bool want_monitor)
      : callback_(std::move(callback)),
        source_(std::move(source)),
        want_monitor_(want_monitor),
        connection_(&quit_) {}

  ~CaptureStream() {
    if (thread_.joinable()) {
      quit_.store(true);
      pa_mainloop_wakeup(connection_.loop());
      thread_.join();
    }
    DropStream();
  }
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;

  // The first set-up runs on the caller's thread; false when it fails (nothing runs then).
  bool Open(const char* thread_name, bool quiet = false) {
    if (!Record(quiet)) return false;
    thread_ = std::thread([this, name = std::string(thread_name)] { Run(name); });
    return true;
  }

 private:
  // Connects and starts recording the source. quiet: failures are not logged.
  bool Record(bool quiet) {
    DropStream();
    if (!connection_.Connect(quiet)) return false;
    SourceQuery query;
    if (!connection_.Wait(pa_context_get_source_info_by_name(connection_.context(), source_.c_str(),
                                                             OnSourceInfo, &query)) ||
        !query.found || query.monitor != want_monitor_) {
      if (!quiet) {
        g_log.Format(__LINE__, "CaptureStream::Open", 2, "no %s source named \"%s\"",
                     want_monitor_ ? "monitor" : "capture", source_.c_str());
      }
      return false;
    }
    spec_.format = FormatOfCode(CodeOfFormat(query.spec.format));
    spec_.rate = query.spec.rate;
    spec_.channels = std::min(query.spec.channels, kMaxChannels);
    code_ = CodeOfFormat(spec_.format);

    stream_ = pa_stream_new(connection_.context(), "capture", &spec_, nullptr);
    if (!stream_) return false;
    pa_stream_set_read_callback(stream_, &CaptureStream::OnRead, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentMs * PA_USEC_PER_MSEC, &spec_));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, query.name.c_str(), &attr, flags) < 0) return false;
    const bool ready = connection_.RunUntil([this] {
      const pa_stream_state_t s = pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (!ready || pa_stream_get_state(stream_) != PA_STREAM_READY) {
      if (!quiet) {
        g_log.Format(__LINE__, "CaptureStream::Open", 3, "record stream on \"%s\" failed: %s",
                     query.name.c_str(), pa_strerror(pa_context_errno(connection_.context())));
      }
      return false;
    }
    g_log.Format(__LINE__, "CaptureStream::Open", 1, "capturing \"%s\": %s %u ch %u Hz",
                 query.name.c_str(), pa_sample_format_to_string(spec_.format), spec_.channels,
                 spec_.rate);
    return true;
  }

  void DropStream() {
    if (stream_) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    connection_.Drop();
  }

  bool Running() const {
    return stream_ && connection_.Good() && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_));
  }

  void Run(const std::string& name) {
    Platform::SetCurrentThreadName(name);
    bool running = true;
    while (!quit_.load()) {
      if (running) {
        int ignored = 0;
        if (pa_mainloop_iterate(connection_.loop(), 1, &ignored) < 0) break;
        if (Running()) continue;
        g_log.Format(__LINE__, "CaptureStream::Run", 3,
                     "record stream on \"%s\" ended: %s; trying again every %lld ms",
                     source_.c_str(), pa_strerror(pa_context_errno(connection_.context())),
                     static_cast<long long>(kRetryInterval.count()));
        DropStream();
        running = false;
        continue;
      }
      // Sleeps on the loop, so the destructor's wake-up ends the wait at once.
      connection_.RunUntil([] { return false; }, kRetryInterval);
      if (quit_.load()) break;
      running = Record(true);
    }
  }

  static void OnRead(pa_stream* stream, size_t, void* userdata) {
    auto* self = static_cast<CaptureStream*>(userdata);
    const void* data = nullptr;
    size_t length = 0;
    while (pa_stream_readable_size(stream) > 0) {
      if (pa_stream_peek(stream, &data, &length) < 0 || length == 0) return;
      if (data) {
        self->Deliver(static_cast<const unsigned char*>(data), length);
      } else {
        // A hole: the server lost sound here; keep the timeline with silence.
        self->silence_.assign(length, self->spec_.format == PA_SAMPLE_U8 ? 0x80 : 0);
        self->Deliver(self->silence_.data(), length);
      }
      pa_stream_drop(stream);
    }
  }

  void Deliver(const unsigned char* data, size_t length) {
    if (callback_) {
      callback_(data, static_cast<unsigned>(length), static_cast<unsigned long>(code_),
                spec_.channels, spec_.rate);
    }
  }

  PcmCallback callback_;
  const std::string source_;
  const bool want_monitor_;
  std::atomic<bool> quit_{false};
  Connection connection_;  // capture thread only, once it runs
  pa_stream* stream_ = nullptr;
  pa_sample_spec spec_{};
  int32_t code_ = 0;
  std::vector<unsigned char> silence_;
  std::thread thread_;
};

MicrophoneCapture::MicrophoneCapture() = default;

MicrophoneCapture::~MicrophoneCapture() = default;

void MicrophoneCapture::RegisterDataCallback(PcmCallback callback) { callback_ = std::move(callback); }

bool MicrophoneCapture::Start(const AudioDeviceInfo& device, unsigned long) {
  Stop();
  if (device.id.empty()) {
    g_log.Format(__LINE__, "MicrophoneCapture::Start", 2, "no microphone named");
    return false;
  }
  auto stream = std::make_unique<CaptureStream>(callback_, Platform::ToUtf8(device.id), false);
  if (!stream->Open("MicCapture")) return false;
  stream_ = std::move(stream);
  return true;
}

void MicrophoneCapture::Stop() { stream_.reset(); }

LookbackCapture::LookbackCapture() = default;

LookbackCapture::~LookbackCapture() = default;

void LookbackCapture::RegisterDataCallback(PcmCallback callback) { callback_ = std::move(callback); }

bool LookbackCapture::Start(const AudioDeviceInfo& device, unsigned long, bool quiet) {
  Stop();
  // A named device is an output device (sink); what it plays is its monitor source.
  const std::string source =
      device.id.empty() ? std::string("@DEFAULT_MONITOR@") : Platform::ToUtf8(device.id) + ".monitor";
  auto stream = std::make_unique<CaptureStream>(callback_, source, true);
  if (!stream->Open("SysCapture", quiet)) return false;
  stream_ = std::move(stream);
  return true;
}

void LookbackCapture::Stop() { stream_.reset(); }

bool SoundServerAnswers(std::chrono::milliseconds limit) {
  Connection connection;
  return connection.Connect(true, limit);
}

struct SoundServerWait::State {
  std::atomic<bool> quit{false};
  std::mutex mutex;
  std::condition_variable wake;
  std::thread thread;
};

namespace {
// Long enough for a loaded server to answer, short enough for the destructor not to wait long.
constexpr std::chrono::milliseconds kAnswerLimit{1000};
}  // namespace

SoundServerWait::SoundServerWait(std::function<bool()> attempt, std::chrono::milliseconds first,
                                 std::chrono::milliseconds longest)
    : state_(std::make_shared<State>()) {
  State* state = state_.get();
  state->thread = std::thread([state, attempt = std::move(attempt), first, longest] {
    Platform::SetCurrentThreadName("SoundServerWait");
    auto interval = first;
    while (true) {
      {
        std::unique_lock<std::mutex> lock(state->mutex);
        if (state->wake.wait_for(lock, interval, [state] { return state->quit.load(); })) return;
      }
      interval = std::min(interval * 2, longest);
      Connection connection(&state->quit);
      if (!connection.Connect(true, kAnswerLimit)) continue;
      connection.Drop();
      if (state->quit.load()) return;
      if (attempt()) return;
    }
  });
}

SoundServerWait::~SoundServerWait() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->quit.store(true);
  }
  state_->wake.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace audio_capture
}  // namespace voxa
