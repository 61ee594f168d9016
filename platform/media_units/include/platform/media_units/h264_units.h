#pragma once
// The NAL units of an H.264 Annex B stream (start codes of 3 or 4 bytes), read in place.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Platform {

// One unit from its header byte on, without the start code; never empty.
struct H264Unit {
  const uint8_t* data;
  size_t size;

  int Type() const { return data[0] & 0x1f; }
  bool Vcl() const { return Type() >= 1 && Type() <= 5; }
  // first_mb_in_slice is 0 (a new picture starts) when its Exp-Golomb code is the single bit 1.
  bool FirstSlice() const { return size > 1 && (data[1] & 0x80) != 0; }
};

// Walks the units of a stream. Bytes before the first start code are ignored; the zero bytes
// that end a unit right before the next start code (the first byte of a 4-byte code) are not
// part of it; units with nothing left are passed over.
class H264UnitScanner {
 public:
  H264UnitScanner(const uint8_t* data, size_t size) : data_(data), size_(size) {
    while (at_ < size_ && !StartCodeAt(at_)) ++at_;
  }

  // The next unit; false at the end of the stream.
  bool Next(H264Unit& unit) {
    while (at_ < size_) {
      const size_t begin = at_ + 3;
      size_t end = begin;
      while (end < size_ && !StartCodeAt(end)) ++end;
      size_t last = end;
      if (end < size_) {
        while (last > begin && data_[last - 1] == 0) --last;
      }
      at_ = end;
      if (last > begin) {
        unit = {data_ + begin, last - begin};
        return true;
      }
    }
    return false;
  }

 private:
  bool StartCodeAt(size_t at) const {
    return at + 3 <= size_ && data_[at] == 0 && data_[at + 1] == 0 && data_[at + 2] == 1;
  }

  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

inline std::vector<H264Unit> SplitAnnexB(const uint8_t* data, size_t size) {
  std::vector<H264Unit> units;
  H264UnitScanner scanner(data, size);
  for (H264Unit unit{}; scanner.Next(unit);) units.push_back(unit);
  return units;
}

// True when the stream holds a unit of `type` (5: an IDR slice, a picture a decoder can start
// from).
inline bool HasUnitOfType(const uint8_t* data, size_t size, int type) {
  H264UnitScanner scanner(data, size);
  for (H264Unit unit{}; scanner.Next(unit);) {
    if (unit.Type() == type) return true;
  }
  return false;
}

// The length of the start code the data begins with: 4 (00 00 00 01), 3 (00 00 01) or 0.
inline size_t LeadingStartCode(const uint8_t* data, size_t size) {
  if (size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) return 4;
  if (size >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) return 3;
  return 0;
}

// The type of the unit right after the leading start code; -1 when there is no start code or
// nothing follows it.
inline int LeadingUnitType(const uint8_t* data, size_t size) {
  const size_t code = LeadingStartCode(data, size);
  return code != 0 && size > code ? data[code] & 0x1f : -1;
}

}  // namespace Platform
