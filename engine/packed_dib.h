// PackedDib: a BITMAPINFOHEADER followed, in one block, by its colour table (if any)
// and its pixel rows, each row padded to a multiple of 4 bytes. A positive biHeight
// stores the bottom row first, a negative one the top row first.
#pragma once

#include <cstdint>

namespace pelmora {

constexpr std::uint32_t BI_RGB = 0;

// The device-independent bitmap header, 40 bytes, little-endian fields in this order.
struct BITMAPINFOHEADER {
  std::uint32_t biSize;
  std::int32_t biWidth;
  std::int32_t biHeight;
  std::uint16_t biPlanes;
  std::uint16_t biBitCount;
  std::uint32_t biCompression;
  std::uint32_t biSizeImage;
  std::int32_t biXPelsPerMeter;
  std::int32_t biYPelsPerMeter;
  std::uint32_t biClrUsed;
  std::uint32_t biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER must be 40 bytes");

// One colour-table entry: blue, green, red and a reserved byte.
struct RGBQUAD {
  std::uint8_t rgbBlue;
  std::uint8_t rgbGreen;
  std::uint8_t rgbRed;
  std::uint8_t rgbReserved;
};
static_assert(sizeof(RGBQUAD) == 4, "RGBQUAD must be 4 bytes");

// Bytes of one stored row of `width` pixels at `bitCount` bits, padded to 4 bytes.
constexpr std::int64_t DibRowBytes(std::int64_t width, std::int64_t bitCount) {
  return ((width * bitCount + 31) / 32) * 4;
}

}  // namespace pelmora
