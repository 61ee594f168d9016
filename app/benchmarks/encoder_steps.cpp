// The video encoder at each of its light steps on the same pictures, for scripts/bench-live:
//
//     encoder_steps <i420 file> <width> <height> <fps> <kbps> <output prefix>
//
// Encodes every picture of the file (raw I420, back to back) with the program's own encoder and
// settings, once per light step, stamped a picture period apart, and writes each stream to
// "<prefix><step>.h264". One line a step: "step <n> <cpu ms per picture> <kbit/s>" (the
// processor time of this process, the encoder's threads included). Exit 1 on a failure.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/os/system_times.h"
#include "voxa_video_encoder/h264_encoder.h"

namespace {

double CpuSeconds() {
  uint64_t kernel = 0, user = 0;
  Platform::GetProcessTimes(&kernel, &user);
  return static_cast<double>(kernel + user) / 1e7;  // 100 ns units
}

}  // namespace

int main(int argc, char** argv) {
  using namespace voxa::video_encoder;
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s <i420 file> <width> <height> <fps> <kbps> <output prefix>\n",
                 argv[0]);
    return 1;
  }
  const int width = std::atoi(argv[2]);
  const int height = std::atoi(argv[3]);
  const int fps = std::atoi(argv[4]);
  const int kbps = std::atoi(argv[5]);
  if (width <= 0 || height <= 0 || width > 0xffff || height > 0xffff || fps <= 0 || fps > 120 ||
      kbps <= 0 || kbps > 0xffff) {
    std::fprintf(stderr, "encoder_steps: bad size or rate\n");
    return 1;
  }
  const size_t size = static_cast<size_t>(width) * height * 3 / 2;
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<std::vector<unsigned char>> pictures;
  for (std::vector<unsigned char> picture(size);
       in.read(reinterpret_cast<char*>(picture.data()), static_cast<std::streamsize>(size));)
    pictures.push_back(picture);
  if (pictures.empty()) {
    std::fprintf(stderr, "encoder_steps: no whole picture in %s\n", argv[1]);
    return 1;
  }
  for (int step = 0; step <= kLightSteps; ++step) {
    auto encoder = H264EncoderFactory::Instance().GetSoftwareEncoder();
    if (!encoder || !encoder->SetLightStep(step) ||
        !encoder->Init({static_cast<uint16_t>(width), static_cast<uint16_t>(height),
                        static_cast<uint16_t>(fps), static_cast<uint16_t>(kbps), 0})) {
      std::fprintf(stderr, "encoder_steps: no encoder for step %d\n", step);
      return 1;
    }
    std::ofstream out(std::string(argv[6]) + std::to_string(step) + ".h264", std::ios::binary);
    double bytes = 0;
    const double start = CpuSeconds();
    for (size_t i = 0; i < pictures.size(); ++i) {
      NalData* units = nullptr;
      unsigned int count = 0;
      if (!encoder->Encode(pictures[i].data(), static_cast<unsigned int>(size),
                           static_cast<uint64_t>(i * 1000 / fps), units, count)) {
        std::fprintf(stderr, "encoder_steps: picture %zu refused at step %d\n", i, step);
        return 1;
      }
      for (unsigned int u = 0; u < count; ++u) {
        out.write(reinterpret_cast<const char*>(units[u].data), units[u].size);
        bytes += units[u].size;
      }
    }
    const double cpu = CpuSeconds() - start;
    std::printf("step %d %.2f %.0f\n", step, cpu * 1000 / static_cast<double>(pictures.size()),
                bytes * 8 / 1000 / (static_cast<double>(pictures.size()) / fps));
  }
  return 0;
}
