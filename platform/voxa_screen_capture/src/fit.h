#pragma once
// Where a grabbed screen lands in the delivered picture, and its conversion to I420.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace voxa::screen_capture {

// The screen (sourceWidth x sourceHeight) scaled to fit inside width x height, keeping its shape,
// centred; x, y, innerWidth and innerHeight are even so the chroma planes line up.
struct PictureFit {
  int sourceWidth = 0;
  int sourceHeight = 0;
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  int innerWidth = 0;
  int innerHeight = 0;

  size_t PictureBytes() const { return static_cast<size_t>(width) * height * 3 / 2; }
};

// width or height 0: the source's own size, its top-left part of even width and height.
PictureFit FitPicture(int sourceWidth, int sourceHeight, int width, int height);

// Paints the whole picture black (Y 16, U and V 128).
void FillBlack(const PictureFit& fit, uint8_t* picture);

// Converts the 32-bit BGRX source (rows of stride bytes) into the inner rectangle of picture; the
// borders are left as they are. scratch holds an intermediate picture when scaling.
bool ToI420(const PictureFit& fit, const uint8_t* argb, int stride, uint8_t* picture,
            std::vector<uint8_t>* scratch);

}  // namespace voxa::screen_capture
