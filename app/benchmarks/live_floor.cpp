// The CPU floor of a desktop live: each stage the program runs, measured alone on the same
// pictures with the program's own libraries and settings, so their sum is what a live cannot go
// below. scripts/bench-live prints it beside the whole program's CPU:
//
//     live_floor <seconds> <rtmp-url> [width height fps kbps]
//
// Stages, each for `seconds` at the live's rate, CPU time of this process per second:
//   grab     the desktop capture of $DISPLAY at width x height, fps, I420 (grab and conversion);
//   x264     the software H.264 encoder on the grabbed pictures (cycled), paced as in a live;
//   aac      the AAC encoder on a stereo tone, 44100 Hz;
//   send     the RTMP adapter publishing those units and frames to the url, paced as in a live.
// One line a stage ("stage <name> <cpu s per s>"), then "floor <sum>". Exit 1 on a stage failure.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/process_policy.h"
#include "strevo/rtmp_push_adapter.h"
#include "voxa_audio_encoder/audio_encoder.h"
#include "voxa_screen_capture/screen_capture.h"
#include "voxa_video_encoder/h264_encoder.h"

namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Picture {
  std::vector<uint8_t> units;  // Annex B, the picture's units back to back
  unsigned pts_ms;
};

struct Frame {
  std::vector<uint8_t> bytes;
  unsigned pts_ms;
};

class QuietCallback : public StreamRtmpPushCallback {
 public:
  void OnRtmpConnected() override {}
  void OnRtmpReconnecting(int) override {}
  void OnRtmpDisconnect() override {}
  void OnRtmpStatusEvent(int, int) override {}
};

void Stage(const char* name, double cpu, double seconds) {
  std::printf("stage %s %.4f\n", name, cpu / seconds);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Platform::SetProcessPolicy();  // the program's own, so that the floor is measured alike
  if (argc != 3 && argc != 7) {
    std::fprintf(stderr, "usage: %s <seconds> <rtmp-url> [width height fps kbps]\n", argv[0]);
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  const std::string url = argv[2];
  const int width = argc == 7 ? std::atoi(argv[3]) : 1920;
  const int height = argc == 7 ? std::atoi(argv[4]) : 1080;
  const int fps = argc == 7 ? std::atoi(argv[5]) : 25;
  const int kbps = argc == 7 ? std::atoi(argv[6]) : 2000;
  if (seconds <= 0 || width < 2 || height < 2 || fps < 1 || kbps < 1) {
    std::fprintf(stderr, "live_floor: bad duration, size, rate or bit rate\n");
    return 2;
  }
  const auto period = std::chrono::nanoseconds(1000000000LL / fps);
  const size_t picture_bytes = static_cast<size_t>(width) * height * 3 / 2;
  const int pictures = static_cast<int>(std::lround(seconds * fps));

  // grab: the first pictures are kept for the encoder (before the measured window).
  constexpr size_t kKept = 50;
  std::vector<std::vector<uint8_t>> grabbed;
  std::mutex grabbed_mutex;
  std::atomic<int> delivered{0};
  {
    voxa::screen_capture::DesktopCapture capture(voxa::screen_capture::kImageI420, nullptr);
    capture.SetMaxFPS(fps);
    capture.SetResolution(static_cast<unsigned>(width), static_cast<unsigned>(height));
    capture.SetDataCallback([&](uint8_t* data, unsigned size, int, int) {
      if (size == picture_bytes) {
        std::lock_guard<std::mutex> lock(grabbed_mutex);
        if (grabbed.size() < kKept) grabbed.emplace_back(data, data + size);
      }
      delivered.fetch_add(1);
    });
    capture.Start();
    const auto limit = Clock::now() + std::chrono::seconds(20);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(grabbed_mutex);
        if (grabbed.size() >= kKept) break;
      }
      if (Clock::now() > limit) {
        std::fprintf(stderr, "live_floor: the desktop capture delivered %d pictures\n",
                     delivered.load());
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double cpu = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    Stage("grab", CpuSeconds() - cpu, seconds);
    capture.Stop();
  }

  // x264: paced at the picture rate, as the encode thread gets them.
  std::vector<Picture> encoded;
  {
    auto encoder = voxa::video_encoder::H264EncoderFactory::Instance().GetSoftwareEncoder();
    voxa::video_encoder::EncoderParams params{static_cast<uint16_t>(width),
                                              static_cast<uint16_t>(height),
                                              static_cast<uint16_t>(fps),
                                              static_cast<uint16_t>(kbps), 0};
    if (!encoder || !encoder->Init(params)) {
      std::fprintf(stderr, "live_floor: the H.264 encoder does not open\n");
      return 1;
    }
    encoded.reserve(static_cast<size_t>(pictures));
    const double cpu = CpuSeconds();
    auto due = Clock::now();
    for (int i = 0; i < pictures; ++i) {
      std::vector<uint8_t>& source = grabbed[static_cast<size_t>(i) % grabbed.size()];
      voxa::video_encoder::NalData* units = nullptr;
      unsigned count = 0;
      const unsigned pts = static_cast<unsigned>(i * 1000LL / fps);
      if (!encoder->Encode(source.data(), static_cast<unsigned>(source.size()), pts, units, count)) {
        std::fprintf(stderr, "live_floor: encoding failed\n");
        return 1;
      }
      Picture picture{{}, pts};
      for (unsigned u = 0; u < count; ++u)
        picture.units.insert(picture.units.end(), units[u].data, units[u].data + units[u].size);
      encoded.push_back(std::move(picture));
      due += period;
      std::this_thread::sleep_until(due);
    }
    Stage("x264", CpuSeconds() - cpu, seconds);
  }

  // aac: a 1 kHz stereo tone, 1024 samples a channel per frame.
  std::vector<Frame> sound;
  {
    voxa::audio_encoder::AudioEncoder encoder;
    unsigned long input_samples = 0, max_output = 0;
    if (!encoder.Init(44100, 2, voxa::audio_encoder::PcmS16Interleaved, &input_samples,
                      &max_output)) {
      std::fprintf(stderr, "live_floor: the AAC encoder does not open\n");
      return 1;
    }
    const int frames = static_cast<int>(seconds * 44100 / (input_samples / 2));
    std::vector<int16_t> pcm(input_samples);
    std::vector<unsigned char> out(max_output);
    long sample = 0;
    const double cpu = CpuSeconds();
    for (int f = 0; f < frames; ++f) {
      for (size_t s = 0; s < pcm.size(); s += 2, ++sample) {
        const auto value = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000 * sample / 44100.0));
        pcm[s] = pcm[s + 1] = value;
      }
      const int size = encoder.Encode(reinterpret_cast<int*>(pcm.data()),
                                      static_cast<unsigned>(pcm.size()), out.data(),
                                      static_cast<unsigned>(out.size()));
      if (size < 0) {
        std::fprintf(stderr, "live_floor: AAC encoding failed\n");
        return 1;
      }
      if (size > 0)
        sound.push_back({{out.begin(), out.begin() + size},
                         static_cast<unsigned>(f * 1000LL * (input_samples / 2) / 44100)});
    }
    Stage("aac", CpuSeconds() - cpu, seconds);
  }

  // send: pictures and sound frames in time order, each at its due time.
  {
    QuietCallback callback;
    AnyRtmpPushAdapter adapter(callback, url, 0);
    adapter.SetAudioParameter(2048, 44100, 16, 2);
    adapter.SetVideoParameter(width, height, kbps, fps);
    if (!adapter.StartPublish()) {
      std::fprintf(stderr, "live_floor: the server did not take the publication: %s\n", url.c_str());
      return 1;
    }
    const auto start = Clock::now();
    const double cpu = CpuSeconds();
    size_t v = 0, a = 0;
    while (v < encoded.size() || a < sound.size()) {
      const bool video_next =
          a >= sound.size() || (v < encoded.size() && encoded[v].pts_ms <= sound[a].pts_ms);
      const unsigned pts = video_next ? encoded[v].pts_ms : sound[a].pts_ms;
      std::this_thread::sleep_until(start + std::chrono::milliseconds(pts));
      if (video_next) {
        Picture& p = encoded[v++];
        adapter.SetH264Data(p.units.data(), static_cast<int>(p.units.size()), p.pts_ms);
      } else {
        Frame& f = sound[a++];
        adapter.SetAacData(f.bytes.data(), static_cast<int>(f.bytes.size()), f.pts_ms);
      }
    }
    Stage("send", CpuSeconds() - cpu, seconds);
  }
  return 0;
}
