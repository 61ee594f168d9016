// Writes synthetic-camera pictures as raw I420 to standard output, for tests of readers that
// are not in C++: synthetic_frame <width> <height> <first number> [count].
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "synthetic.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <width> <height> <first number> [count]\n", argv[0]);
    return 2;
  }
  const int width = std::atoi(argv[1]);
  const int height = std::atoi(argv[2]);
  const unsigned long first = std::strtoul(argv[3], nullptr, 10);
  const int count = argc > 4 ? std::atoi(argv[4]) : 1;
  if (width < 2 || height < 2 || (width | height) & 1 || count < 1) return 2;
  std::vector<uint8_t> picture(static_cast<size_t>(width) * height * 3 / 2);
  for (int i = 0; i < count; ++i) {
    voxa::camera_capture::internal::DrawSyntheticPicture(picture.data(), width, height,
                                                         static_cast<uint32_t>(first + i));
    if (std::fwrite(picture.data(), 1, picture.size(), stdout) != picture.size()) return 1;
  }
  return 0;
}
