/*
 * Works out where a grabbed 32-bit picture lands inside an I420 picture and writes it there.
 * FitPicture settles the geometry, and FillBlack and ToI420 take their plane offsets from it, so
 * the picture buffer must hold PictureBytes() of that same fit. ToI420 writes the inner rectangle
 * alone, so FillBlack has to prepare each buffer first.
 */
#include "fit.h"

#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cstring>

namespace voxa::screen_capture {

PictureFit FitPicture(int sourceWidth, int sourceHeight, int width, int height) {
  PictureFit fit;
  fit.sourceWidth = sourceWidth;
  fit.sourceHeight = sourceHeight;
  if (width <= 0 || height <= 0) {
    // The screen's own size: an odd last column or row is left out rather than scaled away.
    fit.sourceWidth = fit.width = fit.innerWidth = sourceWidth & ~1;
    fit.sourceHeight = fit.height = fit.innerHeight = sourceHeight & ~1;
    return fit;
  }
  fit.width = width & ~1;
  fit.height = height & ~1;
  // Compare the shapes in integers: the source is wider than the picture when sw * h > w * sh.
  const int64_t wide = static_cast<int64_t>(sourceWidth) * fit.height;
  const int64_t tall = static_cast<int64_t>(fit.width) * sourceHeight;
  if (wide >= tall) {
    fit.innerWidth = fit.width;
    // Rounded to nearest, then down to even: 2560x1080 into 1280x720 gives 540 rows, leaving y at
    // 90.
    fit.innerHeight = static_cast<int>((static_cast<int64_t>(sourceHeight) * fit.width +
                                        sourceWidth / 2) / sourceWidth) & ~1;
  } else {
    fit.innerHeight = fit.height;
    // 1920x1200 into 1280x720 gives 1152 columns and x = 64.
    fit.innerWidth = static_cast<int>((static_cast<int64_t>(sourceWidth) * fit.height +
                                       sourceHeight / 2) / sourceHeight) & ~1;
  }
  // A very flat or narrow source can round to 0: 4000x2 into 640x480 would get no rows, so it gets
  // 2.
  fit.innerWidth = std::clamp(fit.innerWidth, 2, fit.width);
  fit.innerHeight = std::clamp(fit.innerHeight, 2, fit.height);
  fit.x = ((fit.width - fit.innerWidth) / 2) & ~1;
  fit.y = ((fit.height - fit.innerHeight) / 2) & ~1;
  return fit;
}

void FillBlack(const PictureFit& fit, uint8_t* picture) {
  const size_t luma = static_cast<size_t>(fit.width) * fit.height;
  std::memset(picture, 16, luma);
  // U and V hold a quarter of the luma count each, hence half for both.
  std::memset(picture + luma, 128, luma / 2);
}

bool ToI420(const PictureFit& fit, const uint8_t* argb, int stride, uint8_t* picture,
            std::vector<uint8_t>* scratch) {
  const int w = fit.width;
  const int cw = w / 2;
  uint8_t* y = picture + static_cast<size_t>(fit.y) * w + fit.x;
  // Chroma has half the rows and columns, which is why x and y must be even.
  uint8_t* u = picture + static_cast<size_t>(w) * fit.height + static_cast<size_t>(fit.y / 2) * cw +
               fit.x / 2;
  uint8_t* v = u + static_cast<size_t>(cw) * (fit.height / 2);
  const int iw = fit.innerWidth;
  const int ih = fit.innerHeight;
  const int sw = fit.sourceWidth;
  const int sh = fit.sourceHeight;
  // Also the path for a source cropped to even size: stride still spans the full row, so the
  // dropped column is skipped.
  if (iw == sw && ih == sh) {
    return libyuv::ARGBToI420(argb, stride, y, w, u, cw, v, cw, sw, sh) == 0;
  }
  if (static_cast<int64_t>(iw) * ih < static_cast<int64_t>(sw) * sh) {
    // Shrinking: scale the 32-bit pixels first, so fewer of them are converted.
    scratch->resize(static_cast<size_t>(iw) * ih * 4);
    if (libyuv::ARGBScale(argb, stride, sw, sh, scratch->data(), iw * 4, iw, ih,
                          libyuv::kFilterBox) != 0) {
      return false;
    }
    return libyuv::ARGBToI420(scratch->data(), iw * 4, y, w, u, cw, v, cw, iw, ih) == 0;
  }
  // Growing: convert at the source size, then scale the smaller I420 picture.
  const int sw2 = (sw + 1) / 2;
  const int sh2 = (sh + 1) / 2;
  // Chroma sizes round up because the source may be odd: 5x3 needs 15 + 2 * 3 * 2 = 27 bytes.
  scratch->resize(static_cast<size_t>(sw) * sh + 2 * static_cast<size_t>(sw2) * sh2);
  uint8_t* sy = scratch->data();
  uint8_t* su = sy + static_cast<size_t>(sw) * sh;
  uint8_t* sv = su + static_cast<size_t>(sw2) * sh2;
  if (libyuv::ARGBToI420(argb, stride, sy, sw, su, sw2, sv, sw2, sw, sh) != 0) return false;
  // The destination strides are those of the whole picture, so each row steps over the side
  // borders.
  return libyuv::I420Scale(sy, sw, su, sw2, sv, sw2, sw, sh, y, w, u, cw, v, cw, iw, ih,
                           libyuv::kFilterBilinear) == 0;
}

}  // namespace voxa::screen_capture
