// The program's desktop capture alone, for scripts/bench-desktop to read back what it took:
//
//     desktop_grabs <seconds> [stamps-path]
//
// Runs the desktop capture service on $DISPLAY, as the program does (1920x1080, 25 pictures a
// second, published on the bus), for `seconds`, and writes the luma of each picture published,
// scaled to 352x198, as raw grey bytes on standard output: what ffmpeg writes with
// -vf scale=352:198,format=gray -f rawvideo. The bus handler only queues the picture, as the
// video encoder's does; a thread of its own scales and writes. With `stamps-path`, one line per
// picture there: its number in the output and CLOCK_MONOTONIC ns when it was published.
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "application/component/accessors.h"
#include "application/component/message_bus.h"
#include "bus/topics.h"
#include "libyuv/scale.h"
#include "platform/os/process_policy.h"
#include "private_application.h"
#include "service/capture/capture_desktop_service.h"

namespace {

constexpr int kOutWidth = 352;
constexpr int kOutHeight = 198;

int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

struct Published {
  std::shared_ptr<VideoFrame> frame;
  int64_t at_ns;
};

class Writer {
 public:
  explicit Writer(FILE* stamps) : stamps_(stamps), thread_([this] { Run(); }) {}
  ~Writer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  void Push(const std::shared_ptr<VideoFrame>& frame) {
    const int64_t at = MonotonicNs();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back({frame, at});
    }
    wake_.notify_one();
  }

 private:
  void Run() {
    std::vector<uint8_t> grey(static_cast<size_t>(kOutWidth) * kOutHeight);
    for (long number = 0;; ++number) {
      Published next;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return done_ || !queue_.empty(); });
        if (queue_.empty()) return;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      const VideoFrame& frame = *next.frame;
      libyuv::ScalePlane(reinterpret_cast<const uint8_t*>(frame.data->data()), frame.width,
                         frame.width, frame.height, grey.data(), kOutWidth, kOutWidth, kOutHeight,
                         libyuv::kFilterBox);
      if (std::fwrite(grey.data(), 1, grey.size(), stdout) != grey.size()) return;
      if (stamps_) std::fprintf(stamps_, "%ld %lld\n", number, static_cast<long long>(next.at_ns));
    }
  }

  FILE* const stamps_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Published> queue_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  Platform::SetProcessPolicy();
  if (argc < 2 || argc > 3 || std::atof(argv[1]) <= 0) {
    std::fprintf(stderr, "usage: %s <seconds> [stamps-path]\n", argv[0]);
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  FILE* stamps = argc == 3 ? std::fopen(argv[2], "w") : nullptr;
  if (argc == 3 && !stamps) {
    std::perror(argv[2]);
    return 1;
  }

  {
    PrivateApplication application;
    Writer writer(stamps);
    Bus::Subscribe(MEDIA_DESKTOP_I420, [&writer](const std::shared_ptr<VideoFrame>& frame,
                                                 std::nullptr_t) { writer.Push(frame); });
    auto service = std::make_shared<CaptureDesktopService>();
    service->Init();
    Bus::Publish(CMD_DESKTOP_ENABLE, true, nullptr);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    Bus::Publish(CMD_DESKTOP_ENABLE, false, nullptr);
    Vorlan::GetMessageBus()->UnsubscribeAll();  // before the writer goes
  }
  std::fflush(stdout);
  if (stamps) std::fclose(stamps);
  return 0;
}
