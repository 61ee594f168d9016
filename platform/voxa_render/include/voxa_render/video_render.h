#pragma once
// Stand-in for the closed preview renderer: draws I420 pictures, scaled, into a native window
// (an X11 window id) over its own display connection. Thread: one renderer is used by one thread
// at a time (its owner serialises creation, pushes and destruction).
#include <cstdint>
#include <memory>

namespace voxa {
namespace render {

class VideoRender {
 public:
  // A renderer for `window`; null when there is no display or the window is 0 or does not exist.
  static std::unique_ptr<VideoRender> Create(void* window);
  virtual ~VideoRender() = default;

  // Draws one picture (`size` must be width * height * 3 / 2 bytes), scaled to the window's
  // current size. False when the picture is refused or cannot be drawn. The bytes are read before
  // the call returns. The last argument is reserved and ignored.
  virtual bool PushI420Data(const uint8_t* data, unsigned size, int width, int height, int reserved) = 0;
};

}  // namespace render
}  // namespace voxa
