/*
 * Turns a 32-bit number into a row of black and white luma cells and back. Drawing and reading
 * share the cell layout, the band height and the check byte, so a change to one of these must
 * serve both. The reader averages each cell, derives its threshold from the marker cells of the
 * same picture, and accepts a value only when the check byte matches. No state is kept between
 * calls.
 */
#include "voxa_camera_capture/frame_barcode.h"

#include <cstring>

namespace voxa::camera_capture {
namespace {

constexpr int kCells = 44;
constexpr int kBitCells = 32;
constexpr int kCheckCells = 8;
constexpr uint8_t kWhite = 235;
constexpr uint8_t kBlack = 16;
constexpr int kMinContrast = 64;

// A tenth of the height, 108 rows for 1080; below 10 rows that would be 0, so the whole picture is
// the band.
int BandHeight(int height) { return height / 10 > 0 ? height / 10 : height; }

// Sums the four bytes of the number and flips bits with a constant, so number 1 gives 0x5B and
// number 0 gives 0x5A, not a blank run of cells.
uint8_t CheckByte(uint32_t number) {
  const uint32_t sum = (number & 0xFF) + ((number >> 8) & 0xFF) + ((number >> 16) & 0xFF) +
                       (number >> 24);
  return static_cast<uint8_t>((sum & 0xFF) ^ 0x5A);
}

// Cell values, 1 = white: the frame marks around the number and its check.
void CellValues(uint32_t number, bool cells[kCells]) {
  cells[0] = true;
  cells[1] = false;
  for (int i = 0; i < kBitCells; ++i) cells[2 + i] = (number >> (31 - i)) & 1;
  const uint8_t check = CheckByte(number);
  for (int i = 0; i < kCheckCells; ++i) cells[2 + kBitCells + i] = (check >> (7 - i)) & 1;
  cells[kCells - 2] = true;
  cells[kCells - 1] = false;
}

// Mean luma of the middle half of cell `cell`, over the middle half of the band, reading rows
// from the bottom when flipped.
int CellMean(const uint8_t* luma, int stride, int width, int height, int cell, bool flipped) {
  const int band = BandHeight(height);
  const int x0 = static_cast<int>(static_cast<int64_t>(cell) * width / kCells);
  const int x1 = static_cast<int>(static_cast<int64_t>(cell + 1) * width / kCells);
  // A quarter is cut from each side so that blurred edges do not count: at width 320, cell 0 spans
  // columns 0 to 6 and columns 1 to 5 are averaged.
  const int sx0 = x0 + (x1 - x0) / 4;
  const int sx1 = x1 - (x1 - x0) / 4;
  const int sy0 = band / 4;
  const int sy1 = band - band / 4;
  int64_t sum = 0;
  int64_t count = 0;
  for (int y = sy0; y < sy1; ++y) {
    const int row = flipped ? height - 1 - y : y;
    const uint8_t* line = luma + static_cast<int64_t>(row) * stride;
    for (int x = sx0; x < sx1; ++x) sum += line[x];
    count += sx1 - sx0;
  }
  return count > 0 ? static_cast<int>(sum / count) : 0;
}

bool Read(const uint8_t* luma, int stride, int width, int height, bool flipped,
          uint32_t* number) {
  int means[kCells];
  for (int i = 0; i < kCells; ++i) means[i] = CellMean(luma, stride, width, height, i, flipped);
  // The markers set the levels, so a shift in brightness is tolerated: for 235 and 16 the
  // threshold is 125.
  const int white = (means[0] + means[kCells - 2]) / 2;
  const int black = (means[1] + means[kCells - 1]) / 2;
  if (white - black < kMinContrast) return false;
  const int threshold = (white + black) / 2;
  bool cells[kCells];
  for (int i = 0; i < kCells; ++i) cells[i] = means[i] > threshold;
  uint32_t value = 0;
  for (int i = 0; i < kBitCells; ++i) value = (value << 1) | (cells[2 + i] ? 1u : 0u);
  uint8_t check = 0;
  for (int i = 0; i < kCheckCells; ++i) {
    check = static_cast<uint8_t>((check << 1) | (cells[2 + kBitCells + i] ? 1 : 0));
  }
  if (check != CheckByte(value)) return false;
  *number = value;
  return true;
}

}  // namespace

void DrawFrameBarcode(uint8_t* luma, int stride, int width, int height, uint32_t number) {
  if (!luma || width <= 0 || height <= 0) return;
  bool cells[kCells];
  CellValues(number, cells);
  uint8_t* first = luma;
  for (int i = 0; i < kCells; ++i) {
    const int x0 = static_cast<int>(static_cast<int64_t>(i) * width / kCells);
    const int x1 = static_cast<int>(static_cast<int64_t>(i + 1) * width / kCells);
    std::memset(first + x0, cells[i] ? kWhite : kBlack, x1 - x0);
  }
  const int band = BandHeight(height);
  for (int y = 1; y < band; ++y) std::memcpy(luma + static_cast<int64_t>(y) * stride, first, width);
}

bool ReadFrameBarcode(const uint8_t* luma, int stride, int width, int height, uint32_t* number) {
  // Each cell needs at least two columns, which makes 88 the smallest width.
  if (!luma || !number || width < 2 * kCells || height < 8 || stride < width) return false;
  return Read(luma, stride, width, height, false, number) ||
         Read(luma, stride, width, height, true, number);
}

}  // namespace voxa::camera_capture
